#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/body_source.hpp"
#include "http/channel.hpp"
#include "text/text.hpp"

namespace tv4::http {

class Flag;

namespace detail {
// 1 for the RFC 9110 token characters.
inline constexpr std::array<std::uint8_t, 256> kTokenChars = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = 1;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = 1;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = 1;
  return t;
}();
}  // namespace detail

// RFC 9110 token characters: what a header name may consist of.
bool is_token(std::string_view text);
// A header value we may put on the wire: no CR, LF or NUL, which would let
// outside input start a header or a message of its own.
bool is_valid_header_value(std::string_view text);
// Visible ASCII (space to '~') and tab: the only header values handlers read as text.
bool is_visible_ascii(std::string_view text);
bool is_valid_utf8(std::string_view text);

inline bool iequals(std::string_view a, std::string_view b) { return text::ascii_iequals(a, b); }
std::string to_lower(std::string_view text);

struct Header {
  Header() = default;
  Header(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  // Copies a parser's views straight into place, with no string to move.
  Header(std::string_view n, std::string_view v, std::in_place_t) : name(n), value(v) {}
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Header fields in arrival order; names compare case-insensitively.
class Headers {
 public:
  Headers() = default;
  explicit Headers(std::vector<Header> fields) : fields_(std::move(fields)) {}
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  // Copies a parser's views straight into a new field: assigning them into
  // empty strings goes through the general replace, several times dearer.
  void add_copy(std::string_view name, std::string_view value) {
    fields_.emplace_back(name, value, std::in_place);
  }
  void reserve(std::size_t n) { fields_.reserve(n); }
  // The fields, moved out.
  std::vector<Header> take() && { return std::move(fields_); }
  // Replaces every field of that name with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  const std::vector<Header>& all() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Header> fields_;
};

// Percent-decoding of a path segment or a query component. Fails on a broken
// escape; the result may be any bytes (callers check UTF-8 when they need text).
std::expected<std::string, std::string> percent_decode(std::string_view text, bool plus_as_space = false);

// An application/x-www-form-urlencoded query, decoded into text pairs.
class Query {
 public:
  static std::expected<Query, std::string> parse(std::string_view raw);

  // The value of a parameter given at most once; a repeated one is an error
  // ("duplicate field `name`"), as a record with that field would see it.
  std::expected<std::optional<std::string>, std::string> text(std::string_view name) const;
  std::expected<std::optional<std::uint64_t>, std::string> u64(std::string_view name) const;
  std::optional<std::string> first(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Parses a whole decimal number without sign, as path and query extraction read numbers.
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);

struct Request {
  std::string method;     // upper case as received, e.g. "GET"
  std::string target;     // the request target as received
  std::string path;       // path of the target, still percent-encoded
  std::string query;      // text after '?', still encoded, without the '?'
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string body;
  // Path parameters of the matched route, percent-decoded.
  std::vector<std::pair<std::string, std::string>> params;
  // Set by the server when the caller's connection closes or is force-closed
  // while the handler runs: a handler that waits on something other than the
  // caller (an upstream, say) watches it and gives up. Null outside a server.
  std::shared_ptr<Flag> caller_gone;

  std::optional<std::string_view> param(std::string_view name) const;
  bool is_head() const { return method == "HEAD"; }
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is sent as it arrives from the channel, chunk by chunk,
  // and `body` is ignored.
  std::optional<BodyReceiver> stream;
  // When set (and `stream` is not), the body is pulled from here as the
  // caller takes it; dropped unread for a HEAD request.
  std::shared_ptr<BodySource> source;

  static Response empty(unsigned status);
  // Plain text with "text/plain; charset=utf-8".
  static Response text(unsigned status, std::string body);
  static Response with_type(unsigned status, std::string content_type, std::string body);
  static Response streamed(unsigned status, std::string content_type, BodyReceiver body);
};

}  // namespace tv4::http
