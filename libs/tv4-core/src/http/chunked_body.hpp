#pragma once

// A chunked body read in one pass over the bytes buffered so far. Beast's
// parser takes every chunk header through its own steps and callbacks; an
// answer whose head the plain scan read (nearly every streamed answer) is
// read here instead. Errors are Beast's codes, so a broken body fails with
// the words it always did.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

namespace tv4::http {

class ChunkedBody {
 public:
  // Longest chunk-size line (with its extensions) and trailer section taken.
  static constexpr std::size_t kLineLimit = 4096;
  static constexpr std::size_t kTrailerLimit = 64 * 1024;

  // Reads what it can of `in`, appending chunk data to `out`, and returns the
  // bytes used; a line not all in yet is left for the next call. Bytes that
  // cannot belong to a chunked body set `ec`.
  std::size_t put(std::string_view in, std::string& out, boost::system::error_code& ec);

  // The last chunk and the trailer section are in.
  bool done() const { return stage_ == Stage::Done; }

 private:
  enum class Stage { Size, Data, DataEnd, Trailer, Done };
  Stage stage_ = Stage::Size;
  std::uint64_t left_ = 0;  // of the current chunk's data
  std::size_t trailer_bytes_ = 0;
  std::size_t searched_ = 0;  // of the line not all in yet, for its end
};

}  // namespace tv4::http
