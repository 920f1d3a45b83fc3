#pragma once

// Engine-internal: a message head written in one pass into a string sized
// once for it. A head is made of many short pieces, and each append would
// check the room and maybe grow the string.

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tv4::http {

class HeadWriter {
 public:
  // `bound`: at least the length of everything written.
  explicit HeadWriter(std::size_t bound) : out_(bound, '\0'), p_(out_.data()) {}
  // Writes into the storage of `reuse` (a string kept for heads): once it
  // has grown large enough, no allocation.
  HeadWriter(std::string&& reuse, std::size_t bound) : out_(std::move(reuse)) {
    out_.resize(bound);
    p_ = out_.data();
  }
  HeadWriter& operator<<(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
    return *this;
  }
  HeadWriter& operator<<(char c) {
    *p_++ = c;
    return *this;
  }
  // Decimal, at most 20 digits.
  HeadWriter& number(std::uint64_t n) {
    p_ = std::to_chars(p_, p_ + 20, n).ptr;
    return *this;
  }
  std::string done() && {
    out_.resize(static_cast<std::size_t>(p_ - out_.data()));
    return std::move(out_);
  }

 private:
  std::string out_;
  char* p_;
};

}  // namespace tv4::http
