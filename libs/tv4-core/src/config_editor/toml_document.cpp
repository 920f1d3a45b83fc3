#include "config_editor/toml_document.hpp"
#include "text/utf8.hpp"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cmath>

namespace tv4::config_editor::toml {

namespace {

// Deeper nesting of arrays and inline tables is refused before the stack is at risk.
constexpr int kMaxDepth = 128;

struct Failure {
  const char* description;
  std::size_t offset;
};

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::pair<std::size_t, std::size_t> line_column(std::string_view s, std::size_t offset) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset && i < s.size(); ++i) {
    if (s[i] == '\n') {
      ++line;
      col = 1;
    } else if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      ++col;
    }
  }
  return {line, col};
}

// Digits of one base with single underscores between them.
bool digits_with_underscores(std::string_view s, bool (*ok)(char)) {
  if (s.empty() || !ok(s.front()) || !ok(s.back())) return false;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (!ok(s[i]) && !(s[i] == '_' && ok(s[i - 1]) && ok(s[i + 1]))) return false;
  return true;
}
bool dec(char c) { return is_digit(c); }
bool oct(char c) { return c >= '0' && c <= '7'; }
bool bin(char c) { return c == '0' || c == '1'; }
bool hex(char c) { return is_hex(c); }

bool is_dec_int(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s == "0") return true;
  return !s.empty() && s[0] != '0' && digits_with_underscores(s, dec);
}

bool is_integer(std::string_view s) {
  if (s.size() > 2 && s[0] == '0') {
    if (s[1] == 'x') return digits_with_underscores(s.substr(2), hex);
    if (s[1] == 'o') return digits_with_underscores(s.substr(2), oct);
    if (s[1] == 'b') return digits_with_underscores(s.substr(2), bin);
  }
  return is_dec_int(s);
}

bool is_float(std::string_view s) {
  std::string_view u = s;
  if (!u.empty() && (u[0] == '+' || u[0] == '-')) u.remove_prefix(1);
  if (u == "inf" || u == "nan") return true;
  std::size_t e = s.find_first_of("eE");
  std::string_view mant = s.substr(0, e);
  std::size_t dot = mant.find('.');
  if (dot == std::string_view::npos && e == std::string_view::npos) return false;
  if (!is_dec_int(mant.substr(0, dot))) return false;
  if (dot != std::string_view::npos && !digits_with_underscores(mant.substr(dot + 1), dec)) return false;
  if (e != std::string_view::npos) {
    std::string_view ex = s.substr(e + 1);
    if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
    if (!digits_with_underscores(ex, dec)) return false;
  }
  return true;
}

bool fixed_digits(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return false;
  for (std::size_t i = at; i < at + count; ++i)
    if (!is_digit(s[i])) return false;
  return true;
}

// HH:MM:SS with an optional fraction, from `at`; returns the end or npos.
std::size_t time_end(std::string_view s, std::size_t at) {
  if (!fixed_digits(s, at, 2) || at + 2 >= s.size() || s[at + 2] != ':' || !fixed_digits(s, at + 3, 2) ||
      at + 5 >= s.size() || s[at + 5] != ':' || !fixed_digits(s, at + 6, 2))
    return std::string_view::npos;
  std::size_t i = at + 8;
  if (i < s.size() && s[i] == '.') {
    std::size_t j = i + 1;
    while (j < s.size() && is_digit(s[j])) ++j;
    if (j == i + 1) return std::string_view::npos;
    i = j;
  }
  return i;
}

bool is_date_time(std::string_view s) {
  if (time_end(s, 0) == s.size()) return true;  // local time
  if (!fixed_digits(s, 0, 4) || s.size() < 10 || s[4] != '-' || !fixed_digits(s, 5, 2) || s[7] != '-' ||
      !fixed_digits(s, 8, 2))
    return false;
  if (s.size() == 10) return true;  // local date
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return false;
  std::size_t i = time_end(s, 11);
  if (i == std::string_view::npos) return false;
  if (i == s.size()) return true;  // local date-time
  if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) return true;
  return (s[i] == '+' || s[i] == '-') && i + 6 == s.size() && fixed_digits(s, i + 1, 2) && s[i + 3] == ':' &&
         fixed_digits(s, i + 4, 2);
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::vector<Section> run() {
    std::vector<Section> sections(1);
    std::vector<Line> pending;  // blank and comment lines not yet placed
    auto flush_into_body = [&] {
      for (auto& l : pending) sections.back().body.push_back(std::move(l));
      pending.clear();
    };
    while (i_ < s_.size()) {
      std::size_t start = i_;
      skip_blanks();
      if (at_end() || peek() == '#' || peek() == '\n' || peek() == '\r') {
        skip_comment();
        eat_newline_or_end();
        Line l;
        l.text.assign(s_.substr(start, i_ - start));
        pending.push_back(std::move(l));
        continue;
      }
      if (peek() == '[') {
        // Comment lines right above a header belong to it; anything up to the
        // last blank line stays with the previous table.
        std::size_t keep = 0;
        for (std::size_t k = 0; k < pending.size(); ++k)
          if (is_blank(pending[k].text)) keep = k + 1;
        Section sec;
        for (std::size_t k = keep; k < pending.size(); ++k) sec.lead += pending[k].text;
        pending.resize(keep);
        flush_into_body();
        sec.has_header = true;
        sec.indent.assign(s_.substr(start, i_ - start));
        ++i_;
        if (peek() == '[') {
          sec.is_array = true;
          ++i_;
        }
        sec.key = parse_key();
        expect(']', "expected ']' to close the table header");
        if (sec.is_array) expect(']', "expected ']]' to close the array-of-tables header");
        sec.header_suffix = line_rest();
        sec.newline = eat_newline_or_end();
        sections.push_back(std::move(sec));
        continue;
      }
      flush_into_body();
      i_ = start;
      Line l;
      l.is_trivia = false;
      l.key = parse_key();
      expect('=', "expected '=' after a key");
      l.value = parse_value(0);
      l.value.suffix = line_rest();
      l.newline = eat_newline_or_end();
      sections.back().body.push_back(std::move(l));
    }
    flush_into_body();
    return sections;
  }

  std::string parse_string_token(bool multiline_ok, std::string* decoded) {
    std::size_t start = i_;
    char q = peek();
    bool multi = multiline_ok && s_.substr(i_, 3) == std::string_view(q == '"' ? "\"\"\"" : "'''");
    if (multi) {
      i_ += 3;
      while (true) {
        if (at_end()) fail("unterminated multi-line string", start);
        char c = peek();
        if (c == q) {
          std::size_t run = 0;
          while (i_ + run < s_.size() && s_[i_ + run] == q) ++run;
          if (run >= 3) {
            if (run > 5) fail("too many quotes at the end of a multi-line string", i_);
            i_ += run;
            break;
          }
          i_ += run;
          continue;
        }
        if (c == '\\' && q == '"') {
          std::size_t j = i_ + 1;
          while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
          if (j < s_.size() && (s_[j] == '\n' || (s_[j] == '\r' && j + 1 < s_.size() && s_[j + 1] == '\n'))) {
            i_ = j;  // line-ending backslash: the newline is handled below
            continue;
          }
          escape(nullptr);
          continue;
        }
        if (c == '\n') {
          ++i_;
          continue;
        }
        if (c == '\r') {
          if (i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
            i_ += 2;
            continue;
          }
          fail("carriage return without line feed", i_);
        }
        check_char(c);
        ++i_;
      }
      return std::string(s_.substr(start, i_ - start));
    }
    ++i_;
    while (true) {
      if (at_end() || peek() == '\n' || peek() == '\r') fail("unterminated string", start);
      char c = peek();
      if (c == q) {
        ++i_;
        break;
      }
      if (c == '\\' && q == '"') {
        escape(decoded);
        continue;
      }
      check_char(c);
      if (decoded) *decoded += c;
      ++i_;
    }
    return std::string(s_.substr(start, i_ - start));
  }

  [[noreturn]] void fail(const char* d, std::size_t at) { throw Failure{d, at}; }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }

  static bool is_blank(std::string_view t) {
    return t.find_first_not_of(" \t\r\n") == std::string_view::npos && !t.empty();
  }

  std::string blanks() {
    std::size_t b = i_;
    skip_blanks();
    return std::string(s_.substr(b, i_ - b));
  }
  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  void check_char(char c) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) fail("control character not allowed here", i_);
  }

  void skip_comment() {
    if (peek() != '#') return;
    ++i_;
    while (i_ < s_.size() && s_[i_] != '\n') {
      if (s_[i_] == '\r') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] == '\n') break;
        fail("carriage return without line feed", i_);
      }
      check_char(s_[i_]);
      ++i_;
    }
  }

  std::string eat_newline_or_end() {
    if (at_end()) return {};
    if (peek() == '\n') {
      ++i_;
      return "\n";
    }
    if (peek() == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
      i_ += 2;
      return "\r\n";
    }
    fail("expected the end of the line", i_);
  }

  // Blanks and an optional comment up to (not including) the line end.
  std::string line_rest() {
    std::size_t b = i_;
    skip_blanks();
    skip_comment();
    if (!at_end() && peek() != '\n' && !(peek() == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n'))
      fail("expected the end of the line", i_);
    return std::string(s_.substr(b, i_ - b));
  }

  // Blanks, comments and line ends, as allowed between array elements.
  std::string blanks_comments_newlines() {
    std::size_t b = i_;
    while (true) {
      skip_blanks();
      if (peek() == '#') skip_comment();
      if (peek() == '\n') {
        ++i_;
      } else if (peek() == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;
      } else {
        break;
      }
    }
    return std::string(s_.substr(b, i_ - b));
  }

  void expect(char c, const char* d) {
    if (peek() != c) fail(d, i_);
    ++i_;
  }

  void escape(std::string* decoded) {
    std::size_t at = i_;
    ++i_;
    char e = peek();
    ++i_;
    char plain = 0;
    switch (e) {
      case 'b': plain = '\b'; break;
      case 't': plain = '\t'; break;
      case 'n': plain = '\n'; break;
      case 'f': plain = '\f'; break;
      case 'r': plain = '\r'; break;
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case 'u':
      case 'U': {
        std::size_t n = e == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (std::size_t k = 0; k < n; ++k) {
          char h = peek();
          if (!is_hex(h)) fail("invalid unicode escape", at);
          cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
          ++i_;
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("escape is not a unicode scalar value", at);
        if (decoded) text::append_utf8(*decoded, cp);
        return;
      }
      default: fail("invalid escape sequence", at);
    }
    if (decoded) *decoded += plain;
  }

  Key parse_simple_key() {
    Key k;
    k.prefix = blanks();
    char c = peek();
    if (c == '"' || c == '\'') {
      if (c == '\'') {
        k.repr = parse_string_token(false, nullptr);
        k.name = k.repr.substr(1, k.repr.size() - 2);
      } else {
        k.repr = parse_string_token(false, &k.name);
      }
    } else {
      std::size_t b = i_;
      while (i_ < s_.size() && is_bare_key_char(s_[i_])) ++i_;
      if (i_ == b) fail("expected a key", i_);
      k.repr.assign(s_.substr(b, i_ - b));
      k.name = k.repr;
    }
    k.suffix = blanks();
    return k;
  }

  DottedKey parse_key() {
    DottedKey key;
    key.push_back(parse_simple_key());
    while (peek() == '.') {
      ++i_;
      key.push_back(parse_simple_key());
    }
    return key;
  }

  Value parse_value(int depth) {
    if (depth > kMaxDepth) fail("values nested too deeply", i_);
    Value v;
    v.prefix = blanks();
    char c = peek();
    if (c == '"' || c == '\'') {
      v.type = Value::Type::String;
      v.repr = parse_string_token(true, nullptr);
      return v;
    }
    if (c == '[') return parse_array(std::move(v), depth);
    if (c == '{') return parse_inline_table(std::move(v), depth);
    std::size_t b = i_;
    while (i_ < s_.size()) {
      char d = s_[i_];
      if (is_bare_key_char(d) || d == '+' || d == '.' || d == ':') {
        ++i_;
      } else if (d == ' ' && i_ - b == 10 && time_end(s_, i_ + 1) != std::string_view::npos) {
        ++i_;  // the blank between a date and a time
      } else {
        break;
      }
    }
    std::string_view tok = s_.substr(b, i_ - b);
    if (tok.empty()) fail("expected a value", b);
    if (tok == "true" || tok == "false") {
      v.type = Value::Type::Boolean;
    } else if (is_integer(tok)) {
      v.type = Value::Type::Integer;
    } else if (is_float(tok)) {
      v.type = Value::Type::Float;
    } else if (is_date_time(tok)) {
      v.type = Value::Type::DateTime;
    } else {
      fail("invalid value", b);
    }
    v.repr.assign(tok);
    return v;
  }

  Value parse_array(Value v, int depth) {
    v.type = Value::Type::Array;
    ++i_;
    while (true) {
      std::string pre = blanks_comments_newlines();
      if (peek() == ']' && (v.items.empty() || v.trailing_comma)) {
        v.trailing = std::move(pre);
        ++i_;
        return v;
      }
      if (at_end()) fail("unterminated array", i_);
      Value item = parse_value(depth + 1);
      item.prefix = pre + item.prefix;
      item.suffix = blanks_comments_newlines();
      v.items.push_back(std::move(item));
      v.trailing_comma = false;
      if (peek() == ',') {
        ++i_;
        v.trailing_comma = true;
      } else if (peek() == ']') {
        ++i_;
        return v;
      } else {
        fail("expected ',' or ']' in an array", i_);
      }
    }
  }

  Value parse_inline_table(Value v, int depth) {
    v.type = Value::Type::InlineTable;
    ++i_;
    std::size_t save = i_;
    std::string inner = blanks();
    if (peek() == '}') {
      v.trailing = std::move(inner);
      ++i_;
      return v;
    }
    i_ = save;
    while (true) {
      InlineEntry e;
      e.key = parse_key();
      expect('=', "expected '=' after a key");
      e.value = parse_value(depth + 1);
      e.value.suffix = blanks();
      v.entries.push_back(std::move(e));
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() == '}') {
        ++i_;
        return v;
      }
      fail("expected ',' or '}' in an inline table", i_);
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

void print_key(const DottedKey& key, std::string& out) {
  for (std::size_t k = 0; k < key.size(); ++k) {
    if (k) out += '.';
    out += key[k].prefix;
    out += key[k].repr;
    out += key[k].suffix;
  }
}

void print_value(const Value& v, std::string& out) {
  out += v.prefix;
  switch (v.type) {
    case Value::Type::Array:
      out += '[';
      for (std::size_t k = 0; k < v.items.size(); ++k) {
        print_value(v.items[k], out);
        if (k + 1 < v.items.size() || v.trailing_comma) out += ',';
      }
      out += v.trailing;
      out += ']';
      break;
    case Value::Type::InlineTable:
      out += '{';
      for (std::size_t k = 0; k < v.entries.size(); ++k) {
        if (k) out += ',';
        print_key(v.entries[k].key, out);
        out += '=';
        print_value(v.entries[k].value, out);
      }
      out += v.trailing;
      out += '}';
      break;
    default: out += v.repr;
  }
  out += v.suffix;
}

// Where the names of `head` followed by `key` stand against `q`: -1 when they
// differ, 0 when equal, 1 when `q` is a proper prefix of them, 2 when they are
// a proper prefix of `q`.
int relate(const DottedKey* head, const DottedKey* key, const std::vector<std::string>& q) {
  std::size_t n = 0;
  auto step = [&](const DottedKey* k) {
    if (!k) return true;
    for (const auto& part : *k) {
      if (n == q.size()) {
        n = q.size() + 1;
        return false;
      }
      if (part.name != q[n]) {
        n = std::string::npos;
        return false;
      }
      ++n;
    }
    return true;
  };
  if (step(head)) step(key);
  if (n == std::string::npos) return -1;
  if (n > q.size()) return 1;
  if (n == q.size()) return 0;
  return 2;
}

int relate_names(const DottedKey& key, const std::vector<std::string>& q) { return relate(nullptr, &key, q); }

DottedKey fresh_key(const std::vector<std::string>& names, std::size_t from) {
  DottedKey key;
  for (std::size_t k = from; k < names.size(); ++k)
    key.push_back(Key{"", render_key(names[k]), names[k], ""});
  return key;
}

void add_entry(Value& table, DottedKey key, Value value) {
  key.front().prefix = " ";
  key.back().suffix = " ";
  value.prefix = " ";
  if (table.entries.empty()) {
    value.suffix = " ";
    table.trailing.clear();
  } else {
    value.suffix = std::move(table.entries.back().value.suffix);
    table.entries.back().value.suffix.clear();
  }
  table.entries.push_back(InlineEntry{std::move(key), std::move(value)});
}

void erase_entries(Value& table, const std::vector<std::string>& q) {
  for (std::size_t k = table.entries.size(); k-- > 0;) {
    if (relate_names(table.entries[k].key, q) < 0 || relate_names(table.entries[k].key, q) == 2) continue;
    InlineEntry gone = std::move(table.entries[k]);
    table.entries.erase(table.entries.begin() + static_cast<std::ptrdiff_t>(k));
    if (table.entries.empty()) {
      table.trailing.clear();
    } else if (k == table.entries.size()) {
      table.entries.back().value.suffix = std::move(gone.value.suffix);
    } else if (k == 0) {
      table.entries.front().key.front().prefix = std::move(gone.key.front().prefix);
    }
  }
}

bool ends_with_newline(const std::string& s) { return !s.empty() && s.back() == '\n'; }

bool is_blank_line(const Line& l) {
  return l.is_trivia && l.text.find_first_not_of(" \t\r\n") == std::string::npos;
}

}  // namespace

std::string ParseError::message() const {
  return fmt::format("{} at line {}, column {}", description, line, column);
}

std::expected<Document, ParseError> Document::parse(std::string_view text) {
  auto error_at = [&](std::string d, std::size_t offset) {
    auto [line, col] = line_column(text, offset);
    return std::unexpected(ParseError{std::move(d), line, col});
  };
  if (auto bad = text::invalid_utf8_offset(text); bad != std::string_view::npos)
    return error_at("invalid UTF-8", bad);
  Document doc;
  try {
    doc.sections_ = Parser(text).run();
  } catch (const Failure& f) {
    return error_at(f.description, f.offset);
  }
  // The grammar is ours; the rules on redefined keys and tables and on value
  // ranges are checked by toml++. Its descriptions may quote the input, so
  // only the part before the first quote is kept.
  try {
    (void)::toml::parse(text);
  } catch (const ::toml::parse_error& e) {
    std::string d(e.description());
    std::size_t q = d.find_first_of("'\"`");
    if (q != std::string::npos) d.resize(q);
    while (!d.empty() && (d.back() == ' ' || d.back() == ':' || d.back() == ',')) d.pop_back();
    if (d.empty()) d = "invalid document";
    const auto& b = e.source().begin;
    return std::unexpected(ParseError{std::move(d), b.line, b.column});
  }
  return doc;
}

void Document::print_to(std::string& out) const {
  for (const auto& sec : sections_) {
    if (sec.has_header) {
      out += sec.lead;
      out += sec.indent;
      out += sec.is_array ? "[[" : "[";
      print_key(sec.key, out);
      out += sec.is_array ? "]]" : "]";
      out += sec.header_suffix;
      out += sec.newline;
    }
    for (const auto& l : sec.body) {
      if (l.is_trivia) {
        out += l.text;
      } else {
        print_key(l.key, out);
        out += '=';
        print_value(l.value, out);
        out += l.newline;
      }
    }
  }
}

std::string Document::print() const {
  std::string out;
  print_to(out);
  return out;
}

struct Document::Hit {
  ItemKind kind = ItemKind::None;
  std::size_t section = 0;
  std::size_t line = 0;  // value location; for an inline parent, the entry index
  bool dotted = false;
};

// The inline table whose members (under the dotted prefix `rel`) are the
// children of `t`, for a table that lies inside an inline table.
Value* Document::resolve_inline(const TableRef& t, std::vector<std::string>& rel) {
  TableRef head{
      std::vector<std::string>(t.path.begin(), t.path.begin() + static_cast<std::ptrdiff_t>(t.std_len)),
      t.std_len, t.std_len};
  Hit h = find(head, t.path[t.std_len]);
  if (h.kind != ItemKind::InlineTable || h.dotted) return nullptr;
  Value* v = &sections_[h.section].body[h.line].value;
  rel.clear();
  for (std::size_t k = t.std_len + 1; k < t.path.size(); ++k) {
    rel.push_back(t.path[k]);
    for (auto& e : v->entries) {
      if (relate_names(e.key, rel) == 0 && e.value.type == Value::Type::InlineTable) {
        v = &e.value;
        rel.clear();
        break;
      }
    }
  }
  return v;
}

const Value* Document::resolve_inline(const TableRef& t, std::vector<std::string>& rel) const {
  return const_cast<Document*>(this)->resolve_inline(t, rel);
}

Document::Hit Document::find(const TableRef& t, const std::string& key) const {
  Hit hit;
  if (t.exists < t.path.size()) return hit;
  std::vector<std::string> q = t.path;
  q.push_back(key);
  if (t.std_len < t.path.size()) {
    std::vector<std::string> rel;
    const Value* v = resolve_inline(t, rel);
    if (!v) return hit;
    rel.push_back(key);
    for (std::size_t e = 0; e < v->entries.size(); ++e) {
      int r = relate_names(v->entries[e].key, rel);
      if (r == 0) {
        hit.kind =
            v->entries[e].value.type == Value::Type::InlineTable ? ItemKind::InlineTable : ItemKind::Value;
        hit.line = e;
        hit.dotted = false;
        return hit;
      }
      if (r == 1) {
        hit.kind = ItemKind::InlineTable;
        hit.dotted = true;
      }
    }
    return hit;
  }
  bool header = false, array = false, dotted = false, implicit = false;
  for (std::size_t s = 0; s < sections_.size(); ++s) {
    const Section& sec = sections_[s];
    const DottedKey* head = sec.has_header ? &sec.key : nullptr;
    if (head) {
      int r = relate(head, nullptr, q);
      if (r == 0) {
        header = true;
        array = sec.is_array;
        hit.section = s;
        continue;
      }
      if (r == 1) implicit = true;
      if (r != 2) continue;
    }
    for (std::size_t l = 0; l < sec.body.size(); ++l) {
      if (sec.body[l].is_trivia) continue;
      int r = relate(head, &sec.body[l].key, q);
      if (r == 0) {
        Hit v;
        v.kind = sec.body[l].value.type == Value::Type::InlineTable ? ItemKind::InlineTable : ItemKind::Value;
        v.section = s;
        v.line = l;
        return v;
      }
      if (r == 1 && !dotted) {
        dotted = true;
        if (!header) hit.section = s;
      }
    }
  }
  if (header) {
    hit.kind = array ? ItemKind::ArrayOfTables : ItemKind::Table;
  } else if (dotted) {
    hit.kind = ItemKind::Table;
    hit.dotted = true;
  } else if (implicit) {
    hit.kind = ItemKind::Table;
  }
  return hit;
}

ItemKind Document::kind(const TableRef& t, const std::string& key) const { return find(t, key).kind; }

bool Document::descend(TableRef& t, const std::string& key) const {
  Hit h = find(t, key);
  if (h.kind != ItemKind::Table && h.kind != ItemKind::InlineTable) return false;
  bool was_std = t.std_len == t.path.size();
  t.path.push_back(key);
  if (was_std && h.kind == ItemKind::Table) t.std_len = t.path.size();
  t.exists = t.path.size();
  return true;
}

void Document::descend_or_create(TableRef& t, const std::string& key) {
  if (t.exists == t.path.size() && descend(t, key)) return;
  if (t.exists == t.path.size() && t.std_len < t.path.size()) {
    // Inside an inline table only inline tables can be made.
    Value empty;
    empty.type = Value::Type::InlineTable;
    set_value(t, key, std::move(empty));
    t.path.push_back(key);
    t.exists = t.path.size();
    return;
  }
  if (t.exists == t.path.size()) remove(t, key);
  t.path.push_back(key);
  t.std_len = t.path.size();
}

void Document::remove(const TableRef& t, const std::string& key) {
  if (t.exists < t.path.size()) return;
  std::vector<std::string> q = t.path;
  q.push_back(key);
  if (t.std_len < t.path.size()) {
    std::vector<std::string> rel;
    Value* v = resolve_inline(t, rel);
    if (!v) return;
    rel.push_back(key);
    erase_entries(*v, rel);
    return;
  }
  std::erase_if(sections_, [&](const Section& s) {
    int r = s.has_header ? relate(&s.key, nullptr, q) : -1;
    return r == 0 || r == 1;
  });
  for (auto& sec : sections_) {
    const DottedKey* head = sec.has_header ? &sec.key : nullptr;
    if (head && relate(head, nullptr, q) != 2) continue;
    std::erase_if(sec.body, [&](const Line& l) {
      if (l.is_trivia) return false;
      int r = relate(head, &l.key, q);
      return r == 0 || r == 1;
    });
  }
}

std::size_t Document::header_section(const std::vector<std::string>& path) const {
  for (std::size_t s = 1; s < sections_.size(); ++s)
    if (!sections_[s].is_array && relate(&sections_[s].key, nullptr, path) == 0) return s;
  return 0;
}

std::size_t Document::new_section_index(const std::vector<std::string>& path) const {
  // An implicit table already named by deeper headers goes right before them.
  for (std::size_t s = 1; s < sections_.size(); ++s)
    if (relate(&sections_[s].key, nullptr, path) == 1) return s;
  // Otherwise after the last table of the nearest ancestor's family.
  for (std::size_t len = path.size() - 1; len >= 1; --len) {
    std::vector<std::string> anc(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(len));
    std::size_t last = 0;
    for (std::size_t s = 1; s < sections_.size(); ++s) {
      int r = relate(&sections_[s].key, nullptr, anc);
      if (r == 0 || r == 1) last = s;
    }
    if (last) return last + 1;
  }
  return sections_.size();
}

namespace {

// Makes sure the text before a new line or header ends with a line break.
void terminate(Section& sec) {
  if (!sec.body.empty()) {
    Line& l = sec.body.back();
    if (l.is_trivia) {
      if (!ends_with_newline(l.text)) l.text += '\n';
    } else if (l.newline.empty()) {
      l.newline = "\n";
    }
  } else if (sec.has_header && sec.newline.empty()) {
    sec.newline = "\n";
  }
}

}  // namespace

std::size_t Document::ensure_header(const std::vector<std::string>& path) {
  if (std::size_t s = header_section(path)) return s;
  std::size_t at = new_section_index(path);
  bool before_existing = at < sections_.size();
  Section sec;
  sec.has_header = true;
  sec.key = fresh_key(path, 0);
  sec.newline = "\n";
  const Section& prev = sections_[at - 1];
  bool content_before = at > 1 || !sections_[0].body.empty();
  bool blank_before = !prev.body.empty() && is_blank_line(prev.body.back());
  if (content_before && !blank_before) sec.lead = "\n";
  if (before_existing) {
    Line blank;
    blank.text = "\n";
    sec.body.push_back(std::move(blank));
  }
  terminate(sections_[at - 1]);
  sections_.insert(sections_.begin() + static_cast<std::ptrdiff_t>(at), std::move(sec));
  return at;
}

void Document::insert_line(const TableRef& t, const std::string& key, Value value) {
  const auto& path = t.path;
  Line line;
  line.is_trivia = false;
  line.newline = "\n";
  value.prefix = " ";
  line.value = std::move(value);
  std::size_t s = 0;
  bool found = path.empty();
  if (!found && t.exists == path.size()) {
    s = header_section(path);
    found = s != 0;
    if (!found) {
      // A table made by dotted keys: the new key joins its last line.
      for (std::size_t k = 0; k < sections_.size() && !found; ++k) {
        Section& sec = sections_[k];
        const DottedKey* head = sec.has_header ? &sec.key : nullptr;
        if (head && relate(head, nullptr, path) != 2) continue;
        std::size_t last = sec.body.size();
        for (std::size_t l = 0; l < sec.body.size(); ++l)
          if (!sec.body[l].is_trivia && relate(head, &sec.body[l].key, path) == 1) last = l;
        if (last == sec.body.size()) continue;
        std::size_t head_len = head ? head->size() : 0;
        const DottedKey& model = sec.body[last].key;
        line.key.assign(model.begin(), model.begin() + static_cast<std::ptrdiff_t>(path.size() - head_len));
        line.key.push_back(Key{"", render_key(key), key, " "});
        Line& prev = sec.body[last];
        if (prev.newline.empty()) prev.newline = "\n";
        sec.body.insert(sec.body.begin() + static_cast<std::ptrdiff_t>(last + 1), std::move(line));
        return;
      }
    }
  }
  if (!found) s = ensure_header(path);
  line.key.push_back(Key{"", render_key(key), key, " "});
  Section& sec = sections_[s];
  std::size_t at = sec.body.size();
  std::size_t last_kv = sec.body.size();
  for (std::size_t l = 0; l < sec.body.size(); ++l)
    if (!sec.body[l].is_trivia) last_kv = l;
  if (last_kv < sec.body.size()) {
    at = last_kv + 1;
  } else {
    while (at > 0 && is_blank_line(sec.body[at - 1])) --at;
  }
  if (at > 0) {
    Line& prev = sec.body[at - 1];
    if (prev.is_trivia && !ends_with_newline(prev.text)) prev.text += '\n';
    if (!prev.is_trivia && prev.newline.empty()) prev.newline = "\n";
  } else if (sec.has_header && sec.newline.empty()) {
    sec.newline = "\n";
  }
  sec.body.insert(sec.body.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
}

void Document::set_value(const TableRef& t, const std::string& key, Value value) {
  if (t.exists < t.path.size()) {
    insert_line(t, key, std::move(value));
    return;
  }
  Hit h = find(t, key);
  if (t.std_len < t.path.size()) {
    std::vector<std::string> rel;
    Value* v = resolve_inline(t, rel);
    if (!v) return;
    if ((h.kind == ItemKind::Value || h.kind == ItemKind::InlineTable) && !h.dotted) {
      Value& old = v->entries[h.line].value;
      value.prefix = std::move(old.prefix);
      value.suffix = std::move(old.suffix);
      old = std::move(value);
      return;
    }
    if (h.kind != ItemKind::None) {
      remove(t, key);
      v = resolve_inline(t, rel);
    }
    rel.push_back(key);
    add_entry(*v, fresh_key(rel, 0), std::move(value));
    return;
  }
  if (h.kind == ItemKind::Value || h.kind == ItemKind::InlineTable) {
    Value& old = sections_[h.section].body[h.line].value;
    value.prefix = std::move(old.prefix);
    value.suffix = std::move(old.suffix);
    old = std::move(value);
    return;
  }
  if (h.kind != ItemKind::None) remove(t, key);
  insert_line(t, key, std::move(value));
}

void Document::set_new_table(const TableRef& t, const std::string& key,
                             std::vector<std::pair<std::string, Value>> members) {
  if (t.std_len < t.path.size()) {
    set_value(t, key, make_inline_table(std::move(members)));
    return;
  }
  remove(t, key);
  // The parent is not implicit: it gets its header even when it stays empty.
  if (!t.path.empty() && t.exists < t.path.size()) ensure_header(t.path);
  std::vector<std::string> q = t.path;
  q.push_back(key);
  std::size_t s = ensure_header(q);
  for (auto& [name, value] : members) {
    Line line;
    line.is_trivia = false;
    line.newline = "\n";
    line.key.push_back(Key{"", render_key(name), name, " "});
    value.prefix = " ";
    line.value = std::move(value);
    sections_[s].body.insert(
        sections_[s].body.end() -
            (sections_[s].body.empty() || !is_blank_line(sections_[s].body.back()) ? 0 : 1),
        std::move(line));
  }
}

std::string render_key(std::string_view name) {
  if (!name.empty() && std::all_of(name.begin(), name.end(), is_bare_key_char)) return std::string(name);
  return make_string(name).repr;
}

Value make_string(std::string_view s) {
  Value v;
  v.type = Value::Type::String;
  v.repr.reserve(s.size() + 2);
  v.repr += '"';
  for (char c : s) {
    switch (c) {
      case '"': v.repr += "\\\""; break;
      case '\\': v.repr += "\\\\"; break;
      case '\b': v.repr += "\\b"; break;
      case '\t': v.repr += "\\t"; break;
      case '\n': v.repr += "\\n"; break;
      case '\f': v.repr += "\\f"; break;
      case '\r': v.repr += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          v.repr += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          v.repr += c;
        }
    }
  }
  v.repr += '"';
  return v;
}

Value make_integer(long long n) {
  Value v;
  v.type = Value::Type::Integer;
  v.repr = fmt::format("{}", n);
  return v;
}

Value make_float(double d) {
  Value v;
  v.type = Value::Type::Float;
  if (std::isnan(d)) {
    v.repr = "nan";
  } else if (std::isinf(d)) {
    v.repr = d < 0 ? "-inf" : "inf";
  } else {
    v.repr = fmt::format("{}", d);
    if (v.repr.find_first_of(".e") == std::string::npos) v.repr += ".0";
  }
  return v;
}

Value make_boolean(bool b) {
  Value v;
  v.type = Value::Type::Boolean;
  v.repr = b ? "true" : "false";
  return v;
}

Value make_array(std::vector<Value> items) {
  Value v;
  v.type = Value::Type::Array;
  for (std::size_t k = 0; k < items.size(); ++k) {
    items[k].prefix = k ? " " : "";
    items[k].suffix.clear();
  }
  v.items = std::move(items);
  return v;
}

Value make_inline_table(std::vector<std::pair<std::string, Value>> members) {
  Value v;
  v.type = Value::Type::InlineTable;
  for (auto& [name, value] : members) add_entry(v, fresh_key({name}, 0), std::move(value));
  return v;
}

}  // namespace tv4::config_editor::toml
