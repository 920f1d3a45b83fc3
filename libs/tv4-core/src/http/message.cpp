#include "http/message.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "text/text.hpp"
#include "text/utf8.hpp"

namespace tv4::http {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  // Looked up eight at a time with no branch between: names are short, and
  // a branch per byte costs more than the look-ups.
  const auto& t = detail::kTokenChars;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  unsigned ok = 1;
  for (; n >= 8; p += 8, n -= 8)
    ok &= t[p[0]] & t[p[1]] & t[p[2]] & t[p[3]] & t[p[4]] & t[p[5]] & t[p[6]] & t[p[7]];
  for (; n > 0; ++p, --n) ok &= t[*p];
  return ok != 0;
}

bool is_valid_header_value(std::string_view text) { return text::lacks_cr_lf_nul(text); }

bool is_visible_ascii(std::string_view text) { return text::is_visible_ascii(text); }

bool is_valid_utf8(std::string_view s) { return text::is_valid_utf8(s); }

std::string to_lower(std::string_view text) { return text::ascii_lower(text); }

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Header& f) { return iequals(f.name, name); });
}

std::expected<std::string, std::string> percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::unexpected(std::string("invalid percent-encoding"));
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
      continue;
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::expected<std::uint64_t, std::string> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected(std::string("number too large"));
  if (ec != std::errc() || ptr != text.data() + text.size())
    return std::unexpected(std::string("invalid digit found in string"));
  return value;
}

std::expected<Query, std::string> Query::parse(std::string_view raw) {
  Query q;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    auto part = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto name = percent_decode(part.substr(0, eq), true);
    auto value =
        percent_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!name) return std::unexpected(name.error());
    if (!value) return std::unexpected(value.error());
    if (!is_valid_utf8(*name) || !is_valid_utf8(*value))
      return std::unexpected(std::string("invalid utf-8 sequence"));
    q.pairs_.emplace_back(std::move(*name), std::move(*value));
  }
  return q;
}

std::expected<std::optional<std::string>, std::string> Query::text(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : pairs_) {
    if (k != name) continue;
    if (found) return std::unexpected("duplicate field `" + std::string(name) + "`");
    found = v;
  }
  return found;
}

std::expected<std::optional<std::uint64_t>, std::string> Query::u64(std::string_view name) const {
  auto t = text(name);
  if (!t) return std::unexpected(t.error());
  if (!*t) return std::optional<std::uint64_t>();
  auto n = parse_u64(**t);
  if (!n) return std::unexpected(std::string(name) + ": " + n.error());
  return std::optional<std::uint64_t>(*n);
}

std::optional<std::string> Query::first(std::string_view name) const {
  for (const auto& [k, v] : pairs_)
    if (k == name) return v;
  return std::nullopt;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(unsigned status, std::string body) {
  return with_type(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::with_type(unsigned status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::streamed(unsigned status, std::string content_type, BodyReceiver body) {
  Response r;
  r.status = status;
  r.headers.set("Content-Type", std::move(content_type));
  r.stream.emplace(std::move(body));
  return r;
}

}  // namespace tv4::http
