#include "http/plain_head.hpp"

#include <algorithm>
#include <cstring>

#include "text/text.hpp"

namespace tv4::http {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The end of the first CR LF CR LF within `window` bytes, or npos.
std::size_t find_head_end(const char* p, std::size_t window, std::size_t from) {
  while (from + 4 <= window) {
    const void* cr = std::memchr(p + from, '\r', window - from - 3);
    if (!cr) return npos;
    const auto i = static_cast<std::size_t>(static_cast<const char*>(cr) - p);
    if (p[i + 1] == '\n' && p[i + 2] == '\r' && p[i + 3] == '\n') return i + 4;
    from = i + 1;
  }
  return npos;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

struct ConnectionWords {
  bool close = false;
  bool keep_alive = false;
};

// The words of a Connection value; false for anything but a plain list of
// tokens, and for an upgrade.
bool read_connection(std::string_view value, ConnectionWords& words) {
  for (;;) {
    const auto comma = value.find(',');
    const auto item = trim_ows(value.substr(0, comma));
    if (!is_token(item) || iequals(item, "upgrade")) return false;
    if (iequals(item, "close")) words.close = true;
    if (iequals(item, "keep-alive")) words.keep_alive = true;
    if (comma == npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// Up to 19 digits always fit.
bool read_length(std::string_view value, std::uint64_t& length) {
  if (value.empty() || value.size() > 19) return false;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  length = n;
  return true;
}

// What the fields say of the framing.
struct FieldFacts {
  ConnectionWords words;
  bool has_length = false;
  std::uint64_t content_length = 0;
  std::size_t hosts = 0;
  bool takes_chunked = false;  // set by the caller: a lone "chunked" coding is read
  bool chunked = false;
};

// Where the head ends, once it is all in: `end`, else the scan's outcome.
bool locate_head(std::string_view bytes, std::size_t limit, std::size_t& searched, std::size_t& end,
                 HeadScan& outcome) {
  const std::size_t window = std::min(bytes.size(), limit);
  end = find_head_end(bytes.data(), window, searched >= 3 ? searched - 3 : 0);
  if (end != npos) return true;
  searched = window;
  outcome = window >= limit ? HeadScan::Unsure : HeadScan::Incomplete;
  return false;
}

// "HTTP/1.0" or "HTTP/1.1" at p[i]; its version (10 or 11), else 0.
unsigned read_version(const char* p, std::size_t i, std::size_t end) {
  if (end - i < 8 || std::memcmp(p + i, "HTTP/1.", 7) != 0) return 0;
  return p[i + 7] == '1' ? 11 : p[i + 7] == '0' ? 10 : 0;
}

// The field lines from p[i] up to the blank line that ends at `end`; each
// goes to `add(name, value)`. False for anything the full parser must see.
// Every scan stops at the CR of the blank line at the latest.
template <class Add>
bool scan_fields(const char* p, std::size_t i, std::size_t end, FieldFacts& facts, Add&& add) {
  const auto& token = detail::kTokenChars;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
  while (p[i] != '\r') {
    const std::size_t name_begin = i;
    while (token[at(i)]) ++i;
    if (i == name_begin || p[i] != ':') return false;
    const std::string_view name(p + name_begin, i - name_begin);
    ++i;
    while (is_ows(p[i])) ++i;
    const std::size_t value_begin = i;
    // Up to the first byte that is not visible ASCII, a word at a time.
    for (;;) {
      i = text::swar::skip_words(p, i, end, [](std::uint64_t w) {
        return (w & text::swar::kHigh) | text::swar::below(w, 0x20) | text::swar::equal(w, 0x7f);
      });
      while (at(i) >= 0x20 && at(i) < 0x7f) ++i;
      if (p[i] != '\t') break;
      ++i;
    }
    // A control byte, a bare LF or a byte past ASCII.
    if (p[i] != '\r' || p[i + 1] != '\n') return false;
    std::size_t value_end = i;
    while (value_end > value_begin && is_ows(p[value_end - 1])) --value_end;
    const std::string_view value(p + value_begin, value_end - value_begin);
    i += 2;
    if (is_ows(p[i])) return false;  // a folded line

    switch (name.size()) {
      case 4:
        if (iequals(name, "host")) ++facts.hosts;
        break;
      case 7:
        if (iequals(name, "upgrade")) return false;
        break;
      case 10:
        if (iequals(name, "connection") && !read_connection(value, facts.words)) return false;
        break;
      case 14:
        if (iequals(name, "content-length")) {
          if (facts.has_length || !read_length(value, facts.content_length)) return false;
          facts.has_length = true;
        }
        break;
      case 16:
        if (iequals(name, "proxy-connection")) return false;
        break;
      case 17:
        if (iequals(name, "transfer-encoding")) {
          if (!facts.takes_chunked || facts.chunked || !iequals(value, "chunked")) return false;
          facts.chunked = true;
        }
        break;
      default: break;
    }
    add(name, value);
  }
  // A CR that starts a line but is not the blank line's.
  return i + 2 == end;
}

// As Beast has it: 1.1 stays open unless told to close, 1.0 only when asked to.
bool keeps_alive(unsigned version, const ConnectionWords& words) {
  return version == 11 ? !words.close : words.keep_alive;
}

}  // namespace

HeadScan scan_plain_head(std::string_view bytes, std::size_t limit, std::size_t& searched, Request& req,
                         PlainHead& head) {
  std::size_t end = 0;
  HeadScan outcome{};
  if (!locate_head(bytes, limit, searched, end, outcome)) return outcome;
  const char* p = bytes.data();
  const auto& token = detail::kTokenChars;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };

  std::size_t i = 0;
  while (token[at(i)]) ++i;
  if (i == 0 || p[i] != ' ') return HeadScan::Unsure;
  const std::size_t method_end = i++;
  const std::size_t target_begin = i;
  while (at(i) > 0x20 && at(i) < 0x7f) ++i;
  if (i == target_begin || p[i] != ' ') return HeadScan::Unsure;
  const std::size_t target_end = i++;
  const unsigned version = read_version(p, i, end);
  if (version == 0 || end - i < 10 || p[i + 8] != '\r' || p[i + 9] != '\n') return HeadScan::Unsure;
  i += 10;

  req.headers.reserve(16);
  FieldFacts facts;
  if (!scan_fields(p, i, end, facts,
                   [&](std::string_view n, std::string_view v) { req.headers.add_copy(n, v); })) {
    req.headers = Headers();
    return HeadScan::Unsure;
  }
  req.method.assign(p, method_end);
  req.target.assign(p + target_begin, target_end - target_begin);
  req.version = version;
  head.size = end;
  head.content_length = facts.content_length;
  head.keep_alive = keeps_alive(version, facts.words);
  head.hosts = facts.hosts;
  return HeadScan::Parsed;
}

HeadScan scan_plain_answer_head(std::string_view bytes, std::size_t limit, std::size_t& searched,
                                std::string_view method, unsigned& status, std::vector<Header>& fields,
                                PlainHead& head) {
  std::size_t end = 0;
  HeadScan outcome{};
  if (!locate_head(bytes, limit, searched, end, outcome)) return outcome;
  const char* p = bytes.data();
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };

  const unsigned version = read_version(p, 0, end);
  // "HTTP/1.1 200 " at least, then the reason (which may be empty).
  if (version == 0 || end < 13 || p[8] != ' ' || p[12] != ' ') return HeadScan::Unsure;
  unsigned code = 0;
  for (std::size_t k = 9; k < 12; ++k) {
    if (p[k] < '0' || p[k] > '9') return HeadScan::Unsure;
    code = code * 10 + static_cast<unsigned>(p[k] - '0');
  }
  // Interim answers and switches, and the odd codes, are Beast's.
  if (code < 200 || code > 599) return HeadScan::Unsure;
  std::size_t i = 13;
  while ((at(i) >= 0x20 && at(i) < 0x7f) || p[i] == '\t') ++i;
  if (p[i] != '\r' || p[i + 1] != '\n') return HeadScan::Unsure;
  i += 2;

  const std::size_t kept = fields.size();
  FieldFacts facts;
  facts.takes_chunked = version == 11;
  if (!scan_fields(p, i, end, facts, [&](std::string_view n, std::string_view v) {
        fields.emplace_back(n, v, std::in_place);
      })) {
    fields.resize(kept);
    return HeadScan::Unsure;
  }
  const bool no_body = method == "HEAD" || code == 204 || code == 304;
  // With neither length nor coding the body runs to the close; with both
  // the framing is in doubt.
  if (facts.chunked ? facts.has_length : !no_body && !facts.has_length) {
    fields.resize(kept);
    return HeadScan::Unsure;
  }
  status = code;
  head.size = end;
  head.content_length = no_body ? 0 : facts.content_length;
  head.chunked = !no_body && facts.chunked;
  head.keep_alive = keeps_alive(version, facts.words);
  return HeadScan::Parsed;
}

}  // namespace tv4::http
