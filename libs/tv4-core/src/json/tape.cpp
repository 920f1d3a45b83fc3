#include "json/tape.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>
#include <locale.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>

namespace tv4::json {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes a string may hold as they are: everything but the quote, the
// backslash, control characters and the start of a multi-byte sequence.
constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

// Characters of an unquoted property name (JSONC); bytes from 0x80 start a
// UTF-8 sequence that is checked separately.
constexpr bool is_word_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(static_cast<char>(c)) || c == '_' ||
         c == '$' || c == '-' || c == '.' || c >= 0x80;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at s[at..at+4) into cp.
bool hex4(std::string_view s, std::size_t at, std::uint32_t& cp) {
  if (at + 4 > s.size()) return false;
  cp = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int d = hex_digit(s[at + k]);
    if (d < 0) return false;
    cp = cp * 16 + static_cast<std::uint32_t>(d);
  }
  return true;
}

// Length of the well-formed UTF-8 sequence at s[at] (RFC 3629: no overlong
// forms, no surrogates, nothing above U+10FFFF), or 0.
std::size_t utf8_length(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t k) -> unsigned { return static_cast<unsigned char>(s[at + k]); };
  auto cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return at + k < s.size() && byte(k) >= lo && byte(k) <= hi;
  };
  const unsigned c = byte(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Decodes the inside of a string the parser has already checked.
std::string decode(std::string_view body, bool escaped) {
  if (!escaped) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (std::size_t i = 0; i < body.size();) {
    const std::size_t bs = body.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    out.append(body.substr(i, bs - i));
    const char e = body[bs + 1];
    i = bs + 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = 0;
        hex4(body, i, cp);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t lo = 0;
          hex4(body, i + 2, lo);
          i += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        text::append_utf8(out, cp);
        break;
      }
      default: out += e; break;  // " \ /
    }
  }
  return out;
}

// The text of a quoted name or string without its quotes, or an unquoted name.
std::string_view body_of(std::string_view text, std::size_t begin, std::size_t end) {
  if (text[begin] == '"') return text.substr(begin + 1, end - begin - 2);
  return text.substr(begin, end - begin);
}

locale_t c_locale() {
  static const locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

std::string Tape::name(std::size_t i) const {
  const TapeNode& n = nodes_[i];
  if (n.name_begin == kNoName) return {};
  return decode(body_of(text_, n.name_begin, n.name_end), n.name_escaped);
}

std::string Tape::string(std::size_t i) const {
  const TapeNode& n = nodes_[i];
  if (n.kind != Kind::String) return {};
  return decode(text_.substr(n.begin + 1, n.end - n.begin - 2), n.string_escaped);
}

bool Tape::name_equals(std::size_t i, std::string_view name) const {
  const TapeNode& n = nodes_[i];
  if (n.name_begin == kNoName) return false;
  const std::string_view body = body_of(text_, n.name_begin, n.name_end);
  if (!n.name_escaped) return body == name;
  return decode(body, true) == name;
}

class Parser {
 public:
  Parser(std::string_view text, ParseOptions options, Tape& tape,
         std::optional<std::span<const std::string_view>> members = std::nullopt)
      : s_(text),
        n_(text.size()),
        jsonc_(options.dialect == Dialect::Jsonc),
        options_(options),
        tape_(tape),
        members_(members) {
    tape_.text_ = text;
  }

  std::expected<void, ParseError> run() {
    if (s_.starts_with(kBom)) return fail(0, "byte-order mark at the start of the text"), error();
    if (n_ >= std::numeric_limits<std::uint32_t>::max()) return fail(0, "text too large"), error();
    if (!skip_space()) return error();
    if (p_ >= n_) {
      fail(p_, "document has no root JSON value", ParseError::Kind::NoRootValue);
      return error();
    }
    tape_.nodes_.reserve(members_ ? 8 : n_ / 32 + 1);
    if (!value(0, kNoName, kNoName, false)) return error();
    if (!skip_space()) return error();
    if (p_ < n_) return fail(p_, "unexpected text after the root value"), error();
    if (options_.require_object && tape_.nodes_[0].kind != Kind::Object) {
      fail(tape_.nodes_[0].begin, "root JSON value must be an object", ParseError::Kind::RootNotObject);
      return error();
    }
    return {};
  }

 private:
  std::unexpected<ParseError> error() { return std::unexpected(std::move(error_)); }

  bool fail(std::size_t at, const char* reason, ParseError::Kind kind = ParseError::Kind::Syntax) {
    error_.kind = kind;
    error_.reason = reason;
    error_.offset = at;
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
      if (s_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    std::size_t column = 1;
    for (std::size_t i = line_start; i < at; ++i)
      column += (static_cast<unsigned char>(s_[i]) & 0xC0) != 0x80;
    error_.line = line;
    error_.column = column;
    return false;
  }

  bool skip_space() {
    for (;;) {
      while (p_ < n_ && is_space(s_[p_])) ++p_;
      if (p_ + 1 >= n_ || s_[p_] != '/' || (s_[p_ + 1] != '/' && s_[p_ + 1] != '*')) return true;
      if (!jsonc_) return fail(p_, "comments are not allowed");
      if (s_[p_ + 1] == '/') {
        const std::size_t nl = s_.find('\n', p_ + 2);
        p_ = nl == std::string_view::npos ? n_ : nl + 1;
      } else {
        const std::size_t close = s_.find("*/", p_ + 2);
        if (close == std::string_view::npos) return fail(p_, "unterminated block comment");
        p_ = close + 2;
      }
    }
  }

  // s_[p_] is the opening quote; leaves p_ past the closing one.
  bool string(bool& escaped) {
    std::size_t i = p_ + 1;
    for (;;) {
      while (i < n_ && kPlainStringByte[static_cast<unsigned char>(s_[i])]) ++i;
      if (i >= n_) return fail(n_, "unterminated string");
      const auto c = static_cast<unsigned char>(s_[i]);
      if (c == '"') {
        p_ = i + 1;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (i + 1 >= n_) return fail(n_, "unterminated string");
        switch (s_[i + 1]) {
          case '"':
          case '\\':
          case '/':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't': i += 2; continue;
          case 'u': break;
          default: return fail(i, "invalid escape in string");
        }
        std::uint32_t cp = 0;
        if (!hex4(s_, i + 2, cp)) return fail(i, "invalid \\u escape in string");
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(i, "unpaired surrogate in \\u escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t lo = 0;
          if (i + 7 >= n_ || s_[i + 6] != '\\' || s_[i + 7] != 'u' || !hex4(s_, i + 8, lo) || lo < 0xDC00 ||
              lo > 0xDFFF) {
            return fail(i, "unpaired surrogate in \\u escape");
          }
          i += 6;
        }
        i += 6;
        continue;
      }
      if (c < 0x20) return fail(i, "control character in string");
      const std::size_t len = utf8_length(s_, i);
      if (len == 0) return fail(i, "invalid UTF-8 in string");
      i += len;
    }
  }

  // An unquoted property name at p_.
  bool word() {
    std::size_t i = p_;
    while (i < n_ && is_word_char(static_cast<unsigned char>(s_[i]))) {
      if (static_cast<unsigned char>(s_[i]) < 0x80) {
        ++i;
        continue;
      }
      const std::size_t len = utf8_length(s_, i);
      if (len == 0) return fail(i, "invalid UTF-8 in property name");
      i += len;
    }
    p_ = i;
    return true;
  }

  bool number(TapeNode& node) {
    const std::size_t start = p_;
    std::size_t i = p_;
    const bool negative = s_[i] == '-';
    if (negative) ++i;
    if (i >= n_ || !is_digit(s_[i])) return fail(i, "expected a digit");
    if (s_[i] == '0') {
      ++i;
      if (i < n_ && is_digit(s_[i])) return fail(i, "leading zeros are not allowed");
    } else {
      while (i < n_ && is_digit(s_[i])) ++i;
    }
    bool integral = true;
    if (i < n_ && s_[i] == '.') {
      integral = false;
      ++i;
      if (i >= n_ || !is_digit(s_[i])) return fail(i, "expected a digit after the decimal point");
      while (i < n_ && is_digit(s_[i])) ++i;
    }
    if (i < n_ && (s_[i] == 'e' || s_[i] == 'E')) {
      integral = false;
      ++i;
      if (i < n_ && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (i >= n_ || !is_digit(s_[i])) return fail(i, "expected a digit in the exponent");
      while (i < n_ && is_digit(s_[i])) ++i;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i;
    p_ = i;
    if (integral) {
      if (!negative) {
        std::uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc{}) {
          node.kind = Kind::Unsigned;
          node.unsigned_value = u;
          return true;
        }
      } else {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc{}) {
          node.kind = Kind::Signed;
          node.signed_value = v;
          return true;
        }
      }
      // Too large for 64 bits: kept as a float.
    }
    double d = 0;
    const auto r = std::from_chars(first, last, d);
    if (r.ec != std::errc{}) {
      // Out of range: strtod tells an underflow (0 or a subnormal) from an overflow.
      const std::string token(first, last);
      d = ::strtod_l(token.c_str(), nullptr, c_locale());
    }
    if (!std::isfinite(d)) return fail(start, "number out of range");
    node.kind = Kind::Float;
    node.float_value = d;
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(p_, word.size()) != word) return fail(p_, "invalid literal");
    p_ += word.size();
    return true;
  }

  // Whether a value at this depth with this name goes on the tape.
  bool kept(std::size_t depth, std::size_t name_begin, std::size_t name_end, bool name_escaped) const {
    if (!members_ || depth == 0) return true;
    if (depth > 1 || name_begin == kNoName) return false;
    const std::string_view body = body_of(s_, name_begin, name_end);
    for (std::string_view want : *members_) {
      if (!name_escaped ? body == want : decode(body, true) == want) return true;
    }
    return false;
  }

  bool value(std::size_t depth, std::size_t name_begin, std::size_t name_end, bool name_escaped) {
    if (p_ >= n_) return fail(n_, "unexpected end of text");
    const bool keep = kept(depth, name_begin, name_end, name_escaped);
    last_kept_ = keep;
    // A value left off the tape is still read in full, into a scratch node.
    if (!keep) return skipped_value(depth);
    const std::size_t idx = tape_.nodes_.size();
    {
      TapeNode& node = tape_.nodes_.emplace_back();
      node.begin = p_;
      node.name_begin = name_begin;
      node.name_end = name_end;
      node.name_escaped = name_escaped;
      switch (s_[p_]) {
        case '{':
        case '[': break;
        case '"':
          node.kind = Kind::String;
          if (!string(node.string_escaped)) return false;
          break;
        case 't':
          node.kind = Kind::Boolean;
          node.boolean = true;
          if (!literal("true")) return false;
          break;
        case 'f':
          node.kind = Kind::Boolean;
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (s_[p_] == '-' || is_digit(s_[p_])) {
            if (!number(node)) return false;
            break;
          }
          return fail(p_, "unexpected character");
      }
      if (s_[node.begin] != '{' && s_[node.begin] != '[') {
        node.end = p_;
        node.next = static_cast<std::uint32_t>(idx + 1);
        return true;
      }
    }
    if (depth + 1 > kMaxDepth) {
      return fail(p_, "nesting deeper than 512 levels", ParseError::Kind::TooDeep);
    }
    const bool is_object = s_[p_] == '{';
    tape_.nodes_[idx].kind = is_object ? Kind::Object : Kind::Array;
    std::uint32_t count = 0;
    if (!(is_object ? object(depth + 1, count) : array(depth + 1, count))) return false;
    TapeNode& node = tape_.nodes_[idx];
    node.end = p_;
    node.count = count;
    node.next = static_cast<std::uint32_t>(tape_.nodes_.size());
    last_kept_ = true;
    return true;
  }

  bool skipped_value(std::size_t depth) {
    TapeNode scratch;
    switch (s_[p_]) {
      case '{':
      case '[': {
        if (depth + 1 > kMaxDepth) {
          return fail(p_, "nesting deeper than 512 levels", ParseError::Kind::TooDeep);
        }
        std::uint32_t count = 0;
        const bool ok = s_[p_] == '{' ? object(depth + 1, count) : array(depth + 1, count);
        last_kept_ = false;
        return ok;
      }
      case '"': return string(scratch.string_escaped);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default:
        if (s_[p_] == '-' || is_digit(s_[p_])) return number(scratch);
        return fail(p_, "unexpected character");
    }
  }

  // After a member or element: a comma (a trailing one only in JSONC) or the
  // closing bracket. Sets `closed` when the container ended.
  bool separator(char close, const char* expected, bool& closed) {
    if (!skip_space()) return false;
    if (p_ < n_ && s_[p_] == ',') {
      const std::size_t comma = p_++;
      if (!skip_space()) return false;
      if (p_ < n_ && s_[p_] == close) {
        if (!jsonc_) return fail(comma, "trailing comma");
        ++p_;
        closed = true;
      }
      return true;
    }
    if (p_ < n_ && s_[p_] == close) {
      ++p_;
      closed = true;
      return true;
    }
    return fail(p_, p_ >= n_ ? "unexpected end of text" : expected);
  }

  bool object(std::size_t depth, std::uint32_t& count) {
    ++p_;
    if (!skip_space()) return false;
    if (p_ < n_ && s_[p_] == '}') {
      ++p_;
      return true;
    }
    for (bool closed = false; !closed;) {
      if (p_ >= n_) return fail(n_, "unexpected end of text");
      const std::size_t name_begin = p_;
      bool name_escaped = false;
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') {
        if (!string(name_escaped)) return false;
      } else if (jsonc_ && is_word_char(c)) {
        if (!word()) return false;
      } else {
        return fail(
            p_, !jsonc_ && is_word_char(c) ? "property names must be quoted" : "expected a property name");
      }
      const std::size_t name_end = p_;
      if (!skip_space()) return false;
      if (p_ >= n_ || s_[p_] != ':') return fail(p_, "expected ':' after a property name");
      ++p_;
      if (!skip_space()) return false;
      if (!value(depth, name_begin, name_end, name_escaped)) return false;
      count += last_kept_;
      if (!separator('}', "expected ',' or '}' after a property value", closed)) return false;
    }
    return true;
  }

  bool array(std::size_t depth, std::uint32_t& count) {
    ++p_;
    if (!skip_space()) return false;
    if (p_ < n_ && s_[p_] == ']') {
      ++p_;
      return true;
    }
    for (bool closed = false; !closed;) {
      if (!value(depth, kNoName, kNoName, false)) return false;
      count += last_kept_;
      if (!separator(']', "expected ',' or ']' after an array element", closed)) return false;
    }
    return true;
  }

  std::string_view s_;
  std::size_t n_;
  std::size_t p_ = 0;
  bool jsonc_;
  ParseOptions options_;
  Tape& tape_;
  std::optional<std::span<const std::string_view>> members_;
  bool last_kept_ = true;
  ParseError error_;
};

std::expected<Tape, ParseError> parse_tape(std::string_view text, ParseOptions options) {
  Tape tape;
  Parser parser(text, options, tape);
  if (auto r = parser.run(); !r) return std::unexpected(std::move(r.error()));
  return tape;
}

std::expected<void, ParseError> parse_tape_into(std::string_view text, Tape& tape, ParseOptions options) {
  tape.nodes_.clear();
  Parser parser(text, options, tape);
  return parser.run();
}

std::expected<Tape, ParseError> parse_tape_members(std::string_view text,
                                                   std::span<const std::string_view> names,
                                                   ParseOptions options) {
  Tape tape;
  Parser parser(text, options, tape, names);
  if (auto r = parser.run(); !r) return std::unexpected(std::move(r.error()));
  return tape;
}

}  // namespace tv4::json
