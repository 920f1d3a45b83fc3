#include "http/chunked_body.hpp"

#include <algorithm>
#include <cstring>

#include <boost/beast/http/error.hpp>

#include "http/message.hpp"

namespace tv4::http {

namespace {

using error = boost::beast::http::error;
constexpr std::size_t npos = std::string_view::npos;

unsigned char uc(char c) { return static_cast<unsigned char>(c); }
bool is_ows(char c) { return c == ' ' || c == '\t'; }
// VCHAR, SP, HTAB and bytes past ASCII: what a field value or quoted text may hold.
bool is_text(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )
bool valid_extensions(std::string_view s) {
  std::size_t i = 0;
  const auto ows = [&] {
    while (i < s.size() && is_ows(s[i])) ++i;
  };
  const auto token = [&] {
    const std::size_t from = i;
    while (i < s.size() && detail::kTokenChars[uc(s[i])]) ++i;
    return i > from;
  };
  bool any = false;
  for (;;) {
    ows();
    if (i == s.size()) return any;
    if (s[i] != ';') return false;
    ++i;
    ows();
    if (!token()) return false;
    ows();
    if (i < s.size() && s[i] == '=') {
      ++i;
      ows();
      if (i < s.size() && s[i] == '"') {
        for (++i;; ++i) {
          if (i == s.size()) return false;
          if (s[i] == '"') break;
          if (s[i] == '\\' && ++i == s.size()) return false;
          if (!is_text(uc(s[i]))) return false;
        }
        ++i;
      } else if (!token()) {
        return false;
      }
    }
    any = true;
  }
}

// field-line = field-name ":" OWS field-value OWS, on one line.
bool check_trailer(std::string_view line, boost::system::error_code& ec) {
  const std::size_t colon = line.find(':');
  if (colon == npos || !is_token(line.substr(0, colon))) {
    ec = error::bad_field;
    return false;
  }
  for (std::size_t i = colon + 1; i < line.size(); ++i) {
    if (!is_text(uc(line[i]))) {
      ec = error::bad_value;
      return false;
    }
  }
  return true;
}

}  // namespace

std::size_t ChunkedBody::put(std::string_view in, std::string& out, boost::system::error_code& ec) {
  std::size_t used = 0;
  // The next line, CR LF cut off; false with `ec` unset while it is not all in.
  const auto next_line = [&](std::size_t limit, std::string_view& line) {
    const std::size_t window = std::min(in.size() - used, limit + 2);
    // A line that comes in bit by bit is not searched again from its start.
    const std::size_t from = std::min(searched_, window);
    const void* lf = std::memchr(in.data() + used + from, '\n', window - from);
    if (!lf) {
      searched_ = window;
      if (window == limit + 2) ec = stage_ == Stage::Size ? error::bad_chunk : error::header_limit;
      return false;
    }
    searched_ = 0;
    const auto end = static_cast<std::size_t>(static_cast<const char*>(lf) - in.data());
    if (end == used || in[end - 1] != '\r') {
      ec = error::bad_line_ending;
      return false;
    }
    line = in.substr(used, end - 1 - used);
    used = end + 1;
    return true;
  };
  while (used < in.size()) {
    switch (stage_) {
      case Stage::Size: {
        std::string_view line;
        if (!next_line(kLineLimit, line)) return used;
        std::uint64_t size = 0;
        std::size_t i = 0;
        for (int v; i < line.size() && (v = hex_value(line[i])) >= 0; ++i) {
          if (size >> 60) {
            ec = error::bad_chunk;
            return used;
          }
          size = size << 4 | static_cast<unsigned>(v);
        }
        if (i == 0) {
          ec = error::bad_chunk;
          return used;
        }
        if (i < line.size() && !valid_extensions(line.substr(i))) {
          ec = error::bad_chunk_extension;
          return used;
        }
        left_ = size;
        stage_ = size == 0 ? Stage::Trailer : Stage::Data;
        break;
      }
      case Stage::Data: {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - used));
        out.append(in.data() + used, n);
        used += n;
        left_ -= n;
        if (left_ == 0) stage_ = Stage::DataEnd;
        break;
      }
      case Stage::DataEnd:
        if (in[used] != '\r' || (used + 1 < in.size() && in[used + 1] != '\n')) {
          ec = error::bad_chunk;
          return used;
        }
        if (used + 1 == in.size()) return used;
        used += 2;
        stage_ = Stage::Size;
        break;
      case Stage::Trailer: {
        const std::size_t before = used;
        std::string_view line;
        const std::size_t room = trailer_bytes_ < kTrailerLimit ? kTrailerLimit - trailer_bytes_ : 0;
        if (!next_line(room, line)) return used;
        trailer_bytes_ += used - before;
        if (line.empty()) {
          stage_ = Stage::Done;
          return used;
        }
        if (is_ows(line.front())) {
          ec = error::bad_obs_fold;
          return before;
        }
        if (!check_trailer(line, ec)) return before;
        break;
      }
      case Stage::Done: return used;
    }
  }
  return used;
}

}  // namespace tv4::http
