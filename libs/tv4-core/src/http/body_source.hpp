#pragma once

#include <optional>
#include <string_view>

#include "http/async.hpp"

namespace tv4::http {

// A streamed body the server pulls from as the caller takes it, on the
// connection's own loop: nothing is queued between the producer and the
// socket, no task of the producer's own runs, and a slow caller holds the
// producer back by not asking for more.
class BodySource {
 public:
  struct Piece {
    std::string_view bytes;  // valid until the next call
    bool end = false;        // the body is complete
    bool broken = false;     // the body broke: the caller sees it cut
  };

  virtual ~BodySource() = default;
  // Bytes already there, without waiting; nullopt when more must come first.
  virtual std::optional<Piece> ready() = 0;
  // The next bytes, waiting for them.
  virtual Task<Piece> next() = 0;
  // The caller left or the server is closing: a wait under way ends as
  // broken. Called on the connection's loop.
  virtual void cancel() = 0;
};

}  // namespace tv4::http
