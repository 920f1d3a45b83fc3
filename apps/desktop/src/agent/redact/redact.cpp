#include "agent/redact/redact.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "bip39_words.hpp"
#include "relay_doctor/profile.hpp"
#include "text/text.hpp"

namespace tv4::agent::redact {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026
constexpr int kMaxPasses = 4;

struct Replacement {
  std::size_t begin;
  std::size_t end;
  std::string text;
};
using Replacements = std::vector<Replacement>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
bool is_word(char c) { return is_alnum(c) || c == '_'; }
bool is_name(char c) { return is_word(c) || c == '-'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

using text::ascii_lower;
bool istarts_with(std::string_view s, std::size_t at, std::string_view word) {
  return at + word.size() <= s.size() && text::ascii_iequals(s.substr(at, word.size()), word);
}

std::string length_mask(std::string_view value) { return fmt::format("***(len {})", char_count(value)); }
std::string count_mask(std::string_view prefix, std::string_view whole) {
  return fmt::format("{}{}({})", prefix, kEllipsis, char_count(whole));
}

std::string apply_reps(std::string_view text, const Replacements& reps) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const auto& r : reps) {
    out.append(text.substr(at, r.begin - at));
    out += r.text;
    at = r.end;
  }
  out.append(text.substr(at));
  return out;
}

// "…(" digits ")" at `at`; returns the end.
std::optional<std::size_t> count_suffix_at(std::string_view s, std::size_t at) {
  if (s.substr(at, kEllipsis.size()) != kEllipsis) return std::nullopt;
  std::size_t i = at + kEllipsis.size();
  if (i >= s.size() || s[i] != '(') return std::nullopt;
  ++i;
  const std::size_t digits = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  if (i == digits || i >= s.size() || s[i] != ')') return std::nullopt;
  return i + 1;
}

// A key block header line "-----BEGIN LABEL-----" at `at`; returns the label.
std::optional<std::string_view> pem_header_at(std::string_view s, std::size_t at) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  if (s.substr(at, kBegin.size()) != kBegin) return std::nullopt;
  const std::size_t label_at = at + kBegin.size();
  std::size_t i = label_at;
  while (i < s.size() && i - label_at < 65 && (is_upper(s[i]) || is_digit(s[i]) || s[i] == ' ')) ++i;
  const std::size_t len = i - label_at;
  if (len == 0 || len > 64 || s[label_at] == ' ') return std::nullopt;
  if (s.substr(i, 5) != "-----") return std::nullopt;
  return s.substr(label_at, len);
}

// The end of a mask that starts at `at`, if one does.
std::optional<std::size_t> mask_end_at(std::string_view s, std::size_t at) {
  if (s.substr(at, 3) == "***") {
    std::size_t i = at + 3;
    if (s.substr(i, 5) == "(len ") {
      std::size_t j = i + 5;
      const std::size_t digits = j;
      while (j < s.size() && is_digit(s[j])) ++j;
      if (j > digits && j < s.size() && s[j] == ')') return j + 1;
    }
    return i;
  }
  if (auto label = pem_header_at(s, at)) {
    const std::size_t header_end = at + 11 + label->size() + 5;
    if (auto e = count_suffix_at(s, header_end)) return e;
  }
  std::size_t i = at;
  while (i < s.size() && i - at < 12 && is_name(s[i])) ++i;
  if (i - at <= 11) {
    if (auto e = count_suffix_at(s, i)) return e;
  }
  return std::nullopt;
}

bool begins_with_mask_then_space(std::string_view s) {
  auto e = mask_end_at(s, 0);
  return e && (*e == s.size() || is_space(s[*e]));
}

// ---- the key-name test -------------------------------------------------

constexpr std::array<std::string_view, 13> kSecretWords = {
    "token",      "secret", "password", "passwd",  "pwd",  "pass",    "auth",
    "credential", "cookie", "session",  "private", "seed", "mnemonic"};

// ---- rule 1: key blocks --------------------------------------------------

void rule_key_blocks(std::string_view s, Replacements& out) {
  std::size_t at = 0;
  while ((at = s.find("-----BEGIN ", at)) != std::string_view::npos) {
    auto label = pem_header_at(s, at);
    if (!label) {
      at += 1;
      continue;
    }
    const std::size_t header_end = at + 11 + label->size() + 5;
    if (s.substr(header_end, kEllipsis.size()) == kEllipsis &&
        s.substr(header_end + kEllipsis.size(), 1) == "(") {
      at = header_end;
      continue;
    }
    const std::string end_line = fmt::format("-----END {}-----", *label);
    std::size_t end = s.find(end_line, header_end);
    end = end == std::string_view::npos ? s.size() : end + end_line.size();
    const std::string_view block = s.substr(at, end - at);
    out.push_back({at, end, count_mask(s.substr(at, header_end - at), block)});
    at = end;
  }
}

// ---- rule 2: URL credentials ----------------------------------------------

bool is_scheme_char(char c) { return is_alnum(c) || c == '+' || c == '.' || c == '-'; }
bool is_cred_char(char c) {
  return !is_space(c) && c != '/' && c != '?' && c != '#' && c != '"' && c != '\'' && c != '<' && c != '>' &&
         c != '\\';
}

void rule_url_credentials(std::string_view s, Replacements& out) {
  std::size_t at = 0;
  while ((at = s.find("://", at)) != std::string_view::npos) {
    std::size_t b = at;
    while (b > 0 && is_scheme_char(s[b - 1])) --b;
    while (b < at && !is_alpha(s[b])) ++b;  // a scheme starts with a letter
    const std::size_t creds = at + 3;
    std::size_t e = creds;
    std::size_t last_at = std::string_view::npos;
    while (e < s.size() && is_cred_char(s[e])) {
      if (s[e] == '@') last_at = e;
      ++e;
    }
    if (b < at && last_at != std::string_view::npos && last_at > creds) {
      const std::string_view c = s.substr(creds, last_at - creds);
      if (c != "***") out.push_back({creds, last_at, "***"});
    }
    at = e > creds ? e : creds;
  }
}

// ---- rule 3: key/value pairs ----------------------------------------------

bool is_scheme_word(std::string_view w) {
  for (auto k : {"bearer", "basic", "token", "digest", "bot"}) {
    if (text::ascii_iequals(w, k)) return true;
  }
  return false;
}

// The name used for the exemptions: the trailing name run of the key text
// without leading hyphens.
std::string_view exempt_name(std::string_view key) {
  while (!key.empty() && (is_space(key.back()) || key.back() == '"' || key.back() == '\'' ||
                          key.back() == ',' || key.back() == '-')) {
    key.remove_suffix(1);
  }
  std::size_t b = key.size();
  while (b > 0 && is_name(key[b - 1])) --b;
  key = key.substr(b);
  while (!key.empty() && key.front() == '-') key.remove_prefix(1);
  return key;
}

constexpr std::size_t kMaxQuotedKey = 128;

void rule_key_values(std::string_view s, Replacements& out) {
  std::size_t floor = 0;  // replacements stay left to right and apart
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != ':' && c != '=') continue;
    if (i < floor) continue;
    // The separator.
    std::size_t sep_end = i + 1;
    if (sep_end < s.size() && s[sep_end] == c) {  // "::" and "==" are no separators
      i = sep_end;
      continue;
    }
    bool arrow = false;
    if (c == '=' && sep_end < s.size() && s[sep_end] == '>') {
      arrow = true;
      ++sep_end;
    }
    if (i > 0 && s[i - 1] == c) continue;  // second half of "::" / "=="
    // The key, backwards over optional blanks.
    std::size_t k = i;
    while (k > floor && is_blank(s[k - 1])) --k;
    if (k == floor) continue;
    std::size_t key_begin;
    std::string_view key_text;
    bool secret = false;
    const char q = s[k - 1];
    if (q == '"' || q == '\'') {
      const std::size_t close = k - 1;
      std::size_t open = close;
      bool found = false;
      while (open > floor && close - open < kMaxQuotedKey) {
        --open;
        if (s[open] == q) {
          found = true;
          break;
        }
        if (s[open] == '\n' || s[open] == '\r') break;
      }
      if (!found) continue;
      key_begin = open;
      key_text = s.substr(open, close + 1 - open);
      secret = is_secret_key_name(s.substr(open + 1, close - open - 1));
    } else if (is_name(q)) {
      std::size_t b = k;
      while (b > floor && is_name(s[b - 1])) --b;
      key_begin = b;
      key_text = s.substr(b, k - b);
      secret = is_secret_key_name(key_text) ||
               (text::ascii_iequals(key_text, "key") && b > 0 && (s[b - 1] == '?' || s[b - 1] == '&'));
    } else {
      continue;
    }
    if (!secret) continue;
    (void)key_begin;
    // The value.
    std::size_t v = sep_end;
    while (v < s.size() && is_blank(s[v])) ++v;
    const bool blanks = v > sep_end && !arrow;
    if (v >= s.size()) continue;
    if (s[v] == '[' || s[v] == '{') continue;
    const std::string_view name = exempt_name(key_text);
    std::size_t vb = v;
    std::size_t ve;
    bool unquoted_with_blanks = blanks;
    if (s[v] == '"' || s[v] == '\'') {
      auto close = find_quote_end(s, v + 1, s[v]);
      if (close) {
        vb = v + 1;
        ve = *close;
        const std::string_view val = s.substr(vb, ve - vb);
        if (val.empty() || is_mask(val) || is_exempt_value(name, val)) continue;
        out.push_back({vb, ve, length_mask(val)});
        floor = ve;
        i = ve;
        continue;
      }
      vb = v + 1;
      unquoted_with_blanks = true;
    }
    if (unquoted_with_blanks) {
      ve = vb;
      while (ve < s.size() && s[ve] != '\r' && s[ve] != '\n' && s[ve] != '"' && s[ve] != '\'' &&
             s[ve] != '`') {
        ++ve;
      }
      std::size_t a = vb;
      std::size_t e = ve;
      while (a < e && is_space(s[a])) ++a;
      while (e > a && is_space(s[e - 1])) --e;
      if (e > a && s[e - 1] == ',') {
        --e;
        while (e > a && is_space(s[e - 1])) --e;
      }
      const std::string_view val = s.substr(a, e - a);
      if (val.empty() || is_mask(val) || is_exempt_value(name, val)) continue;
      out.push_back({a, e, length_mask(val)});
      floor = e;
      i = e > 0 ? e - 1 : e;
      continue;
    }
    ve = vb;
    while (ve < s.size() && !is_space(s[ve])) ++ve;
    std::string_view val = s.substr(vb, ve - vb);
    if (is_scheme_word(val) && ve < s.size() && is_blank(s[ve])) {
      std::size_t w = ve;
      while (w < s.size() && is_blank(s[w])) ++w;
      std::size_t we = w;
      while (we < s.size() && !is_space(s[we])) ++we;
      vb = w;
      ve = we;
      val = s.substr(vb, ve - vb);
    }
    if (val.empty() || begins_with_mask_then_space(s.substr(vb)) || is_exempt_value(name, val)) continue;
    out.push_back({vb, ve, length_mask(val)});
    floor = ve;
    i = ve > 0 ? ve - 1 : ve;
  }
}

// ---- rule 3, continued: credential files ---------------------------------------
// Three forms carry a password without a separator the key/value pairs know,
// whatever the password looks like: netrc's "password VALUE", pgpass's fifth
// field and an XML element named like a secret.

struct Line {
  std::size_t begin;
  std::size_t end;  // before the line break
};

std::vector<Line> lines_of(std::string_view s) {
  std::vector<Line> out;
  std::size_t at = 0;
  while (at <= s.size()) {
    std::size_t e = s.find('\n', at);
    if (e == std::string_view::npos) e = s.size();
    std::size_t end = e;
    if (end > at && s[end - 1] == '\r') --end;
    out.push_back({at, end});
    at = e + 1;
  }
  return out;
}

// The line's words (runs without white space) as [begin, end) offsets.
std::vector<std::pair<std::size_t, std::size_t>> words_of(std::string_view s, Line l) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  std::size_t i = l.begin;
  while (i < l.end) {
    while (i < l.end && is_space(s[i])) ++i;
    const std::size_t b = i;
    while (i < l.end && !is_space(s[i])) ++i;
    if (i > b) out.emplace_back(b, i);
  }
  return out;
}

// netrc: "password VALUE" after "machine", "default" or "login" on its line,
// or as the whole line (the tokens of one entry may stand on lines of their own).
void netrc_line(std::string_view s, Line l, Replacements& out) {
  const auto words = words_of(s, l);
  bool entry = false;
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::string_view word = s.substr(words[w].first, words[w].second - words[w].first);
    if (word == "machine" || word == "default" || word == "login") entry = true;
    if (word != "password" || w + 1 >= words.size()) continue;
    if (!entry && !(w == 0 && words.size() == 2)) continue;
    auto [vb, ve] = words[w + 1];
    // A quoted value may hold blanks.
    if (s[vb] == '"') {
      if (auto close = find_quote_end(s, vb + 1, '"'); close && *close < l.end) {
        ++vb;
        ve = *close;
      }
    }
    const std::string_view val = s.substr(vb, ve - vb);
    if (val.empty() || begins_with_mask(val)) continue;
    out.push_back({vb, ve, length_mask(val)});
    ++w;
  }
}

// pgpass: "host:port:database:user:password", ":" and "\" escaped by "\".
void pgpass_line(std::string_view s, Line l, Replacements& out) {
  std::size_t b = l.begin;
  std::size_t e = l.end;
  while (b < e && is_blank(s[b])) ++b;
  while (e > b && is_blank(s[e - 1])) --e;
  std::vector<std::size_t> seps;
  for (std::size_t i = b; i < e; ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == ':') {
      seps.push_back(i);
    }
  }
  if (seps.size() != 4) return;
  auto field = [&](std::size_t n) {
    const std::size_t fb = n == 0 ? b : seps[n - 1] + 1;
    const std::size_t fe = n == 4 ? e : seps[n];
    return s.substr(fb, fe - fb);
  };
  for (std::size_t n = 0; n < 4; ++n) {
    const auto f = field(n);
    if (f.empty() || std::any_of(f.begin(), f.end(), is_space)) return;
  }
  const auto host = field(0);
  const auto port = field(1);
  if (std::all_of(host.begin(), host.end(), is_digit)) return;  // a time of day, not a host
  if (port != "*" && !std::all_of(port.begin(), port.end(), is_digit)) return;
  const auto pw = field(4);
  if (pw.empty() || is_mask(pw)) return;
  out.push_back({seps[3] + 1, e, length_mask(pw)});
}

bool is_tag_char(char c) { return is_name(c) || c == '.'; }

// <NAME attributes>value</NAME> with a secret-looking NAME and a value
// without markup; attributes are left to the key/value pairs.
void xml_elements(std::string_view s, Replacements& out) {
  std::size_t at = 0;
  while ((at = s.find('<', at)) != std::string_view::npos) {
    std::size_t i = at + 1;
    if (i >= s.size() || !(is_alpha(s[i]) || s[i] == '_')) {
      at = i;
      continue;
    }
    while (i < s.size() && is_tag_char(s[i])) ++i;
    const std::string_view name = s.substr(at + 1, i - at - 1);
    std::size_t close = i;
    while (close < s.size() && s[close] != '>' && s[close] != '<') ++close;
    if (close >= s.size() || s[close] == '<' || s[close - 1] == '/' || (close > i && !is_space(s[i]))) {
      at = close;
      continue;
    }
    const std::size_t vb = close + 1;
    const std::size_t ve = s.find('<', vb);
    at = ve == std::string_view::npos ? s.size() : ve;
    if (ve == std::string_view::npos || !is_secret_key_name(name)) continue;
    // The closing tag of the same name, in any letter case.
    std::size_t c = ve + 1;
    if (c >= s.size() || s[c] != '/') continue;
    ++c;
    if (!istarts_with(s, c, name)) continue;
    c += name.size();
    while (c < s.size() && is_blank(s[c])) ++c;
    if (c >= s.size() || s[c] != '>') continue;
    std::size_t a = vb;
    std::size_t e = ve;
    while (a < e && is_space(s[a])) ++a;
    while (e > a && is_space(s[e - 1])) --e;
    const std::string_view val = s.substr(a, e - a);
    if (val.empty() || is_mask(val)) continue;
    out.push_back({a, e, length_mask(val)});
  }
}

void rule_credential_files(std::string_view s, Replacements& out) {
  for (const Line& l : lines_of(s)) {
    netrc_line(s, l, out);
    pgpass_line(s, l, out);
  }
  xml_elements(s, out);
}

// ---- rule 4: command-line flags and environment settings -------------------

// A flag name with one or two hyphens at `at`: returns the end of the name.
std::optional<std::size_t> flag_at(std::string_view s, std::size_t at, bool need_hyphens = true) {
  std::size_t i = at;
  std::size_t hyphens = 0;
  while (i < s.size() && s[i] == '-' && hyphens < 3) {
    ++i;
    ++hyphens;
  }
  if (need_hyphens && (hyphens < 1 || hyphens > 2)) return std::nullopt;
  if (!need_hyphens && hyphens != 0) return std::nullopt;
  if (i >= s.size() || !is_alnum(s[i])) return std::nullopt;
  const std::size_t name_at = i;
  while (i < s.size() && is_name(s[i])) ++i;
  if (!is_secret_key_name(s.substr(name_at, i - name_at))) return std::nullopt;
  return i;
}

// Masks the value that starts at `v` under the flag `name`; returns its end.
std::optional<std::size_t> flag_value(std::string_view s, std::size_t v, std::string_view name,
                                      Replacements& out) {
  if (v >= s.size()) return std::nullopt;
  const char c = s[v];
  if (c == '"' || c == '\'') {
    auto close = find_quote_end(s, v + 1, c);
    if (!close) return std::nullopt;
    const std::string_view val = s.substr(v + 1, *close - v - 1);
    if (val.empty() || val.front() == '-' || is_mask(val) || is_exempt_value(name, val)) return std::nullopt;
    out.push_back({v + 1, *close, length_mask(val)});
    return *close + 1;
  }
  if (c == '(' || c == '-' || c == '[' || c == '{') return std::nullopt;
  if (c == '#' && (v + 1 >= s.size() || is_space(s[v + 1]))) return std::nullopt;
  std::size_t e = v;
  while (e < s.size() && !is_space(s[e])) ++e;
  const std::string_view val = s.substr(v, e - v);
  if (val.empty() || begins_with_mask_then_space(s.substr(v)) || is_exempt_value(name, val)) {
    return std::nullopt;
  }
  out.push_back({v, e, length_mask(val)});
  return e;
}

std::string_view flag_name(std::string_view s, std::size_t at, std::size_t end) {
  std::string_view n = s.substr(at, end - at);
  while (!n.empty() && n.front() == '-') n.remove_prefix(1);
  return n;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

// One line's YAML list item "- NAME" (quoted, optionally with a comment);
// returns the flag's [begin, end) inside the line.
std::optional<std::pair<std::size_t, std::size_t>> yaml_flag_item(std::string_view s, std::size_t line,
                                                                  std::size_t line_end) {
  std::size_t i = skip_blanks(s, line);
  if (i >= line_end || s[i] != '-') return std::nullopt;
  i = skip_blanks(s, i + 1);
  if (i == line + 1 || i >= line_end) return std::nullopt;
  char q = 0;
  if (s[i] == '"' || s[i] == '\'') q = s[i++];
  auto e = flag_at(s, i);
  if (!e || *e > line_end) return std::nullopt;
  std::size_t j = *e;
  if (q) {
    if (j >= line_end || s[j] != q) return std::nullopt;
    ++j;
  }
  j = skip_blanks(s, j);
  if (j < line_end && s[j] != '#') return std::nullopt;
  return std::pair{i, *e};
}

void rule_flags(std::string_view s, Replacements& out) {
  std::size_t floor = 0;
  auto line_end_of = [&](std::size_t at) {
    auto e = s.find('\n', at);
    return e == std::string_view::npos ? s.size() : e;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i < floor) continue;
    const char prev = i == 0 ? ' ' : s[i - 1];
    const char c = s[i];
    // "-NAME <value>", after white space, "[", "(" or ",".
    if (c == '-' && (i == 0 || is_space(prev) || prev == '[' || prev == '(' || prev == ',')) {
      if (auto e = flag_at(s, i)) {
        const std::string_view name = flag_name(s, i, *e);
        if (*e < s.size() && is_blank(s[*e])) {
          if (auto ve = flag_value(s, skip_blanks(s, *e), name, out)) floor = *ve;
        } else if (*e < s.size() && s[*e] == ',' && (prev == '[' || prev == ',')) {
          if (auto ve = flag_value(s, skip_blanks(s, *e + 1), name, out)) floor = *ve;
        }
        i = std::max(i, *e - 1);
        if (floor > i) i = floor - 1;
        continue;
      }
    }
    // "\"--NAME\"," in an argument array.
    if ((c == '"' || c == '\'') && i + 1 < s.size() && s[i + 1] == '-') {
      if (auto e = flag_at(s, i + 1); e && *e + 1 < s.size() && s[*e] == c && s[*e + 1] == ',') {
        const std::string_view name = flag_name(s, i + 1, *e);
        if (auto ve = flag_value(s, skip_blanks(s, *e + 2), name, out)) {
          floor = *ve;
          i = floor - 1;
        }
        continue;
      }
    }
    // A YAML list item holding the flag; its value is the next item.
    if ((i == 0 || prev == '\n') && c != '\n') {
      const std::size_t le = line_end_of(i);
      if (auto item = yaml_flag_item(s, i, le); item && le < s.size()) {
        const std::size_t next = le + 1;
        const std::size_t next_end = line_end_of(next);
        std::size_t j = skip_blanks(s, next);
        if (j < next_end && s[j] == '-' && j + 1 < next_end && is_blank(s[j + 1])) {
          j = skip_blanks(s, j + 1);
          const std::string_view name = flag_name(s, item->first, item->second);
          const std::size_t before = out.size();
          if (auto ve = flag_value(s.substr(0, next_end), j, name, out)) {
            floor = *ve;
            i = floor - 1;
            continue;
          }
          out.resize(before);
        }
      }
    }
    // "setx [/opts] NAME value", "set -opts NAME value".
    if ((c == 's' || c == 'S') && (i == 0 || !is_name(prev))) {
      std::size_t j = i;
      bool setx = istarts_with(s, i, "setx") && i + 4 < s.size() && is_blank(s[i + 4]);
      bool set = !setx && istarts_with(s, i, "set") && i + 3 < s.size() && is_blank(s[i + 3]);
      if (setx || set) {
        j = skip_blanks(s, i + (setx ? 4 : 3));
        int options = 0;
        for (;;) {
          std::size_t o = j;
          if (setx && o < s.size() && s[o] == '/') {
            ++o;
          } else if (set && o < s.size() && s[o] == '-') {
            ++o;
            if (o < s.size() && s[o] == '-') ++o;
          } else {
            break;
          }
          const std::size_t letters = o;
          while (o < s.size() && is_lower(s[o])) ++o;
          if (o == letters || o >= s.size() || !is_blank(s[o])) break;
          ++options;
          j = skip_blanks(s, o);
        }
        if (set && options == 0) continue;
        if (auto e = flag_at(s, j, false); e && *e < s.size() && is_blank(s[*e])) {
          const std::string_view name = s.substr(j, *e - j);
          if (auto ve = flag_value(s, skip_blanks(s, *e), name, out)) {
            floor = *ve;
            i = floor - 1;
          }
        }
        continue;
      }
    }
    // SetEnvironmentVariable("NAME", value)
    if (c == 'S' && s.substr(i, 22) == "SetEnvironmentVariable") {
      std::size_t j = skip_blanks(s, i + 22);
      if (j < s.size() && s[j] == '(') {
        j = skip_blanks(s, j + 1);
        if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
          const char q = s[j];
          if (auto e = flag_at(s, j + 1, false); e && *e + 1 < s.size() && s[*e] == q) {
            std::size_t k = skip_blanks(s, *e + 1);
            if (k < s.size() && s[k] == ',') {
              const std::string_view name = s.substr(j + 1, *e - j - 1);
              if (auto ve = flag_value(s, skip_blanks(s, k + 1), name, out)) {
                floor = *ve;
                i = floor - 1;
              }
            }
          }
        }
      }
    }
  }
}

// ---- rule 5: user credentials of transfer tools ----------------------------

bool begins_with_url_scheme(std::string_view s) {
  std::size_t i = 0;
  if (s.empty() || !is_alpha(s[0])) return false;
  while (i < s.size() && is_scheme_char(s[i])) ++i;
  return s.substr(i, 3) == "://";
}

void rule_user_options(std::string_view s, Replacements& out) {
  std::size_t floor = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i < floor || s[i] != '-') continue;
    const char prev = i == 0 ? ' ' : s[i - 1];
    if (!(i == 0 || is_space(prev) || prev == '"' || prev == '\'' || prev == '(' || prev == '[' ||
          prev == ',')) {
      continue;
    }
    std::size_t a;
    if (i + 1 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
      a = i + 2;
      a = skip_blanks(s, a);
    } else if (s.substr(i, 6) == "--user" || s.substr(i, 12) == "--proxy-user") {
      a = i + (s.substr(i, 6) == "--user" ? 6 : 12);
      if (a < s.size() && s[a] == '=') {
        ++a;
      } else if (a < s.size() && is_blank(s[a])) {
        a = skip_blanks(s, a);
      } else {
        continue;
      }
    } else {
      continue;
    }
    if (a >= s.size()) continue;
    std::size_t ab = a;
    std::size_t ae;
    if (s[a] == '"' || s[a] == '\'') {
      auto close = find_quote_end(s, a + 1, s[a]);
      if (!close) continue;
      ab = a + 1;
      ae = *close;
    } else {
      ae = a;
      while (ae < s.size() && !is_space(s[ae]) && s[ae] != '"' && s[ae] != '\'') ++ae;
    }
    const std::string_view arg = s.substr(ab, ae - ab);
    if ((arg.size() >= 3 && is_alpha(arg[0]) && arg[1] == ':' && (arg[2] == '/' || arg[2] == '\\')) ||
        arg.starts_with(":/")) {
      continue;
    }
    const auto colon = arg.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view pw = arg.substr(colon + 1);
    if (pw.empty() || pw.starts_with("//") || begins_with_url_scheme(pw) || mask_end_at(pw, 0)) continue;
    out.push_back({ab + colon + 1, ae, length_mask(pw)});
    floor = ae;
    i = ae - 1;
  }
}

// ---- rule 6: vendor keys ----------------------------------------------------

struct VendorPrefix {
  std::string prefix;
  std::size_t min_rest;
};

const std::vector<VendorPrefix>& vendor_prefixes() {
  static const std::vector<VendorPrefix> prefixes = [] {
    std::vector<VendorPrefix> v = {
        {"sk-ant-", 12}, {"sk-", 12},  {"xoxb-", 10},       {"xoxp-", 10}, {"xoxa-", 10},
        {"ghp_", 20},    {"gho_", 20}, {"github_pat_", 20}, {"AIza", 20},
    };
    for (const auto& p : relay_doctor::profile::load_provider_profiles()) {
      if (p.key_prefix && !p.key_prefix->empty()) v.push_back({*p.key_prefix, 16});
    }
    // Longest first, so a longer prefix wins over one it starts with.
    std::stable_sort(v.begin(), v.end(), [](const VendorPrefix& a, const VendorPrefix& b) {
      return a.prefix.size() > b.prefix.size();
    });
    return v;
  }();
  return prefixes;
}

void rule_vendor_keys(std::string_view s, Replacements& out) {
  const auto& prefixes = vendor_prefixes();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i > 0 && is_name(s[i - 1])) continue;
    for (const auto& p : prefixes) {
      if (s.substr(i, p.prefix.size()) != p.prefix) continue;
      std::size_t e = i + p.prefix.size();
      while (e < s.size() && is_name(s[e])) ++e;
      std::size_t rest = e - i - p.prefix.size();
      std::string_view kept = p.prefix;
      if (rest < p.min_rest) {
        if (p.prefix != "sk-ant-") continue;
        if (e - i - 3 < 12) continue;
        kept = "sk-";
      }
      out.push_back({i, e, count_mask(kept, s.substr(i, e - i))});
      i = e - 1;
      break;
    }
    // Skip the rest of a word that did not start a key.
    if (out.empty() || out.back().end <= i) {
      while (i + 1 < s.size() && is_name(s[i + 1]) && is_name(s[i])) ++i;
    }
  }
}

// ---- rule 7: AWS access key ids ---------------------------------------------

void rule_aws_ids(std::string_view s, Replacements& out) {
  for (std::size_t i = 0; i + 20 <= s.size(); ++i) {
    if (i > 0 && is_word(s[i - 1])) continue;
    if (s.substr(i, 4) != "AKIA" && s.substr(i, 4) != "ASIA") continue;
    std::size_t j = i + 4;
    while (j < s.size() && j < i + 20 && (is_upper(s[j]) || is_digit(s[j]))) ++j;
    if (j != i + 20 || (j < s.size() && is_word(s[j]))) continue;
    out.push_back({i, j, count_mask(s.substr(i, 4), s.substr(i, 20))});
    i = j - 1;
  }
}

// ---- rule 8: JSON Web Tokens ------------------------------------------------

bool is_b64url(char c) { return is_alnum(c) || c == '_' || c == '-'; }

void rule_jwts(std::string_view s, Replacements& out) {
  std::size_t at = 0;
  while ((at = s.find("eyJ", at)) != std::string_view::npos) {
    if (at > 0 && is_b64url(s[at - 1])) {
      at += 3;
      continue;
    }
    std::size_t i = at + 3;
    while (i < s.size() && is_b64url(s[i])) ++i;
    if (i - at - 3 < 10 || i >= s.size() || s[i] != '.') {
      at = i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && is_b64url(s[j])) ++j;
    if (j - i - 1 < 10 || j >= s.size() || s[j] != '.') {
      at = j;
      continue;
    }
    std::size_t k = j + 1;
    while (k < s.size() && is_b64url(s[k])) ++k;
    out.push_back({at, k, count_mask("", s.substr(at, k - at))});
    at = k;
  }
}

// ---- rule 9: bearer tokens --------------------------------------------------

bool is_bearer_char(char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' || c == '-';
}

void rule_bearer(std::string_view s, Replacements& out) {
  for (std::size_t i = 0; i + 6 < s.size(); ++i) {
    if (ascii_lower(s[i]) != 'b' || (i > 0 && is_word(s[i - 1])) || !istarts_with(s, i, "bearer")) continue;
    std::size_t j = i + 6;
    if (!is_blank(s[j])) continue;
    j = skip_blanks(s, j);
    std::size_t e = j;
    while (e < s.size() && is_bearer_char(s[e])) ++e;
    if (e - j < 10) continue;
    out.push_back({j, e, length_mask(s.substr(j, e - j))});
    i = e - 1;
  }
}

// ---- rule 10: seed phrases --------------------------------------------------

void rule_seed_phrases(std::string_view s, Replacements& out) {
  std::size_t run = 0;
  std::size_t run_begin = 0;
  std::size_t run_end = 0;
  auto close_run = [&] {
    if (run >= 12)
      out.push_back({run_begin, run_end, count_mask("", s.substr(run_begin, run_end - run_begin))});
    run = 0;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!is_alpha(s[i])) {
        if (s[i] == '*') close_run();
        ++i;
        continue;
      }
      // An ASCII word; it may go on into non-ASCII letters.
      const std::size_t w = i;
      while (i < s.size() && is_alpha(s[i])) ++i;
      bool ascii = true;
      if (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80) {
        std::int32_t at = static_cast<std::int32_t>(i);
        UChar32 cp;
        U8_NEXT(s.data(), at, static_cast<std::int32_t>(s.size()), cp);
        if (cp >= 0 && u_isalpha(cp)) ascii = false;
      }
      const std::string_view word = s.substr(w, i - w);
      if (ascii && word.size() >= 3 && word.size() <= 8 && is_bip39_word(ascii_lower(word))) {
        if (run == 0) run_begin = w;
        ++run;
        run_end = i;
      } else {
        close_run();
        // Skip the rest of a non-ASCII word.
        while (!ascii && i < s.size() && static_cast<unsigned char>(s[i]) >= 0x80) ++i;
      }
      continue;
    }
    std::int32_t at = static_cast<std::int32_t>(i);
    UChar32 cp;
    U8_NEXT(s.data(), at, static_cast<std::int32_t>(s.size()), cp);
    if (cp == 0x2026 || (cp >= 0 && u_isalpha(cp))) close_run();
    i = static_cast<std::size_t>(at);
  }
  close_run();
}

// ---- rule 11: Chinese resident identity numbers ------------------------------

bool gb11643_valid(std::string_view id) {
  static constexpr int kWeights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static constexpr std::string_view kCheck = "10X98765432";
  int sum = 0;
  for (int i = 0; i < 17; ++i) sum += (id[static_cast<std::size_t>(i)] - '0') * kWeights[i];
  const char want = kCheck[static_cast<std::size_t>(sum % 11)];
  const char got = id[17] == 'x' ? 'X' : id[17];
  return want == got;
}

void rule_id_numbers(std::string_view s, Replacements& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_word(s[i])) {
      ++i;
      continue;
    }
    const std::size_t b = i;
    while (i < s.size() && is_word(s[i])) ++i;
    if (i - b != 18) continue;
    const std::string_view w = s.substr(b, 18);
    if (!std::all_of(w.begin(), w.begin() + 17, is_digit)) continue;
    if (!is_digit(w[17]) && w[17] != 'X' && w[17] != 'x') continue;
    if (gb11643_valid(w)) out.push_back({b, i, count_mask("", w)});
  }
}

// ---- rule 12: payment card numbers -----------------------------------------

bool luhn(std::string_view digits) {
  int sum = 0;
  bool dbl = false;
  for (std::size_t i = digits.size(); i-- > 0;) {
    int d = digits[i] - '0';
    if (dbl) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    dbl = !dbl;
  }
  return sum % 10 == 0;
}

void rule_cards(std::string_view s, Replacements& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_digit(s[i])) {
      ++i;
      continue;
    }
    const std::size_t run_begin = i;
    struct Group {
      std::size_t b, e;
    };
    std::vector<Group> groups;
    for (;;) {
      const std::size_t g = i;
      while (i < s.size() && is_digit(s[i])) ++i;
      groups.push_back({g, i});
      if (i + 1 < s.size() && (s[i] == '-' || s[i] == ' ') && is_digit(s[i + 1])) {
        ++i;
        continue;
      }
      break;
    }
    const char before = run_begin == 0 ? ' ' : s[run_begin - 1];
    if (is_word(before) || (before == '.' && run_begin >= 2 && is_digit(s[run_begin - 2]))) continue;
    if (i < s.size() && (is_word(s[i]) || (s[i] == '.' && i + 1 < s.size() && is_digit(s[i + 1])))) {
      groups.pop_back();
    }
    std::size_t g = 0;
    while (g < groups.size()) {
      const std::string_view first = s.substr(groups[g].b, groups[g].e - groups[g].b);
      if (first[0] < '2' || first[0] > '6') {
        ++g;
        continue;
      }
      if (first.size() >= 13 && first.size() <= 19 && luhn(first)) {
        out.push_back({groups[g].b, groups[g].e, count_mask("", first)});
        ++g;
        continue;
      }
      std::string digits;
      std::size_t best = 0;  // last group index + 1 of the longest match
      for (std::size_t k = g; k < groups.size(); ++k) {
        const std::size_t len = groups[k].e - groups[k].b;
        if (len < 3 || len > 6 || digits.size() + len >= 20) break;
        digits.append(s.substr(groups[k].b, len));
        if (k > g && digits.size() >= 13 && luhn(digits)) best = k + 1;
      }
      if (best) {
        const std::size_t b = groups[g].b;
        const std::size_t e = groups[best - 1].e;
        out.push_back({b, e, count_mask("", s.substr(b, e - b))});
        g = best;
      } else {
        ++g;
      }
    }
  }
}

// ---- rule 13: high-entropy strings -------------------------------------------

bool is_delim(char c) {
  return is_space(c) || c == '"' || c == '\'' || c == '`' || c == '(' || c == ')' || c == ',' || c == ';' ||
         c == '<' || c == '>' || c == '[' || c == ']' || c == '|';
}

bool high_entropy(std::string_view r) {
  if (r.size() < 24) return false;
  std::array<std::uint32_t, 128> freq{};
  for (char c : r) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return false;
    ++freq[u];
  }
  double h = 0;
  const double n = static_cast<double>(r.size());
  for (auto f : freq) {
    if (f) {
      const double p = f / n;
      h -= p * std::log2(p);
    }
  }
  return h >= 4.0;
}

int char_class(char c) { return is_lower(c) ? 0 : is_upper(c) ? 1 : 2; }

bool few_case_changes(std::string_view r) {
  std::size_t pairs = 0;
  std::size_t changes = 0;
  for (std::size_t i = 1; i < r.size(); ++i) {
    if (r[i] == '/' || r[i - 1] == '/') continue;
    ++pairs;
    if (char_class(r[i]) != char_class(r[i - 1])) ++changes;
  }
  return changes * 10 < pairs * 4;
}

bool has_letter_and_digit(std::string_view r) {
  return std::any_of(r.begin(), r.end(), is_alpha) && std::any_of(r.begin(), r.end(), is_digit);
}

bool is_hex(char c) { return is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f'); }
bool is_uuid(std::string_view r) {
  if (r.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? r[i] != '-' : !is_hex(r[i])) return false;
  }
  return true;
}

bool is_marker_word(std::string_view w) {
  for (auto k : {"hook", "hooks", "webhook", "webhooks", "token", "tokens", "key", "keys"}) {
    if (text::ascii_iequals(w, k)) return true;
  }
  return false;
}
bool is_hook_word(std::string_view w) {
  for (auto k : {"hook", "hooks", "webhook", "webhooks"}) {
    if (text::ascii_iequals(w, k)) return true;
  }
  return false;
}

void mask_run(std::string_view s, std::size_t b, std::size_t e, Replacements& out) {
  out.push_back({b, e, count_mask("", s.substr(b, e - b))});
}

// The path [b, e) of the text, segment by segment.
void examine_path(std::string_view s, std::size_t b, std::size_t e, bool strict, Replacements& out) {
  bool prev_marker = false;
  std::size_t seg = b;
  while (seg <= e) {
    std::size_t se = seg;
    while (se < e && s[se] != '/' && s[se] != '\\') ++se;
    const bool seg_strict = strict || prev_marker;
    std::size_t i = seg;
    while (i < se) {
      if (!is_name(s[i])) {
        ++i;
        continue;
      }
      const std::size_t rb = i;
      while (i < se && is_name(s[i])) ++i;
      const std::string_view r = s.substr(rb, i - rb);
      const bool he = high_entropy(r) && !is_uuid(r);
      if (he) {
        if (!few_case_changes(r) || (seg_strict && has_letter_and_digit(r))) mask_run(s, rb, i, out);
      } else if (seg_strict && r.size() >= 24 && has_letter_and_digit(r)) {
        mask_run(s, rb, i, out);
      }
    }
    prev_marker = is_marker_word(s.substr(seg, se - seg));
    if (se >= e) break;
    seg = se + 1;
  }
}

bool is_b64_run_char(char c) { return is_alnum(c) || c == '+' || c == '/' || c == '_' || c == '-'; }

void examine_word(std::string_view s, std::size_t b, std::size_t e, Replacements& out) {
  const std::string_view w = s.substr(b, e - b);
  if (const auto sep = w.find("://"); sep != std::string_view::npos) {
    const std::size_t auth_b = b + sep + 3;
    std::size_t host_e = auth_b;
    while (host_e < e && s[host_e] != '/' && s[host_e] != '?' && s[host_e] != '#') ++host_e;
    std::string_view host = s.substr(auth_b, host_e - auth_b);
    if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    const bool strict = is_hook_word(host.substr(0, host.find('.')));
    std::size_t path_e = host_e;
    while (path_e < e && s[path_e] != '?' && s[path_e] != '#') ++path_e;
    if (path_e > host_e) examine_path(s, host_e, path_e, strict, out);
    if (path_e < e && s[path_e] == '?') {
      std::size_t q_e = path_e + 1;
      while (q_e < e && s[q_e] != '#') ++q_e;
      std::size_t p = path_e + 1;
      while (p <= q_e) {
        std::size_t pe = p;
        while (pe < q_e && s[pe] != '&') ++pe;
        std::size_t eq = p;
        while (eq < pe && s[eq] != '=') ++eq;
        if (eq < pe && high_entropy(s.substr(eq + 1, pe - eq - 1))) mask_run(s, eq + 1, pe, out);
        if (pe >= q_e) break;
        p = pe + 1;
      }
    }
    return;
  }
  // A path such as /usr/local/lib/... (possibly after "NAME=").
  if (w.find('\\') == std::string_view::npos && std::all_of(w.begin(), w.end(), [](char c) {
        return is_alnum(c) || c == '+' || c == '/' || c == '=';
      })) {
    std::size_t pb = 0;
    if (auto eqs = w.find("=/"); eqs != std::string_view::npos) pb = eqs + 1;
    const std::string_view path = w.substr(pb);
    if (path.starts_with("/") && path.find_first_of("+=") == std::string_view::npos &&
        path.find('/', 1) != std::string_view::npos && few_case_changes(path)) {
      examine_path(s, b + pb, e, false, out);
      return;
    }
  }
  std::size_t i = b;
  while (i < e) {
    if (!is_b64_run_char(s[i])) {
      ++i;
      continue;
    }
    const std::size_t rb = i;
    while (i < e && is_b64_run_char(s[i])) ++i;
    while (i < e && s[i] == '=') ++i;
    if (high_entropy(s.substr(rb, i - rb))) mask_run(s, rb, i, out);
  }
}

void rule_high_entropy(std::string_view s, Replacements& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_delim(s[i])) {
      ++i;
      continue;
    }
    const std::size_t b = i;
    while (i < s.size() && !is_delim(s[i])) ++i;
    if (i - b >= 24) examine_word(s, b, i, out);
  }
}

// ---- passes -------------------------------------------------------------------

using Rule = void (*)(std::string_view, Replacements&);
constexpr std::array<Rule, 14> kRules = {
    rule_key_blocks, rule_url_credentials, rule_key_values,   rule_credential_files,
    rule_flags,      rule_user_options,    rule_vendor_keys,  rule_aws_ids,
    rule_jwts,       rule_bearer,          rule_seed_phrases, rule_id_numbers,
    rule_cards,      rule_high_entropy};

// The BIP-39 words packed into 64-bit keys (up to 8 letters each), sorted.
const std::vector<std::uint64_t>& bip39_keys() {
  static const std::vector<std::uint64_t> keys = [] {
    const auto* file = embedded::bip39_words().find("english.txt");
    if (!file) throw std::logic_error("the BIP-39 word list is compiled in");
    std::vector<std::uint64_t> v;
    std::string_view rest = file->data;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view w = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      while (!w.empty() && (w.back() == '\r' || w.back() == ' ')) w.remove_suffix(1);
      if (w.empty() || w.size() > 8) continue;
      std::uint64_t k = 0;
      for (char c : w) k = (k << 8) | static_cast<unsigned char>(c);
      v.push_back(k);
    }
    std::sort(v.begin(), v.end());
    if (v.size() != 2048) throw std::logic_error("the BIP-39 word list holds 2048 words");
    return v;
  }();
  return keys;
}

}  // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool is_bip39_word(std::string_view word) {
  if (word.size() < 3 || word.size() > 8) return false;
  std::uint64_t k = 0;
  for (char c : word) {
    if (!is_lower(c)) return false;
    k = (k << 8) | static_cast<unsigned char>(c);
  }
  const auto& keys = bip39_keys();
  return std::binary_search(keys.begin(), keys.end(), k);
}

bool is_secret_key_name(std::string_view name) {
  const std::string n = ascii_lower(name);
  for (auto w : kSecretWords) {
    if (n.find(w) != std::string::npos) return true;
  }
  for (std::size_t at = n.find("api"); at != std::string::npos; at = n.find("api", at + 1)) {
    std::size_t k = at + 3;
    if (k < n.size() && (n[k] == '_' || n[k] == '-')) ++k;
    if (n.compare(k, 3, "key") == 0) return true;
  }
  // "..._key" or "...-key", optionally with a short suffix ("_key_v2").
  for (std::size_t at = n.find("key"); at != std::string::npos; at = n.find("key", at + 1)) {
    if (at == 0 || (n[at - 1] != '_' && n[at - 1] != '-')) continue;
    const std::size_t after = at + 3;
    if (after == n.size()) return true;
    if (n[after] != '_' && n[after] != '-') continue;
    const std::size_t tail = n.size() - after - 1;
    if (tail >= 1 && tail <= 8 &&
        std::all_of(n.begin() + static_cast<std::ptrdiff_t>(after) + 1, n.end(), is_alnum)) {
      return true;
    }
  }
  return false;
}

bool is_exempt_value(std::string_view key, std::string_view value) {
  if (text::ascii_iequals(value, "true") || text::ascii_iequals(value, "false") ||
      text::ascii_iequals(value, "null"))
    return true;
  const std::string k = ascii_lower(key);
  if (k.ends_with("tokens") && !value.empty() && value.size() <= 7 &&
      std::all_of(value.begin(), value.end(), is_digit)) {
    return true;
  }
  if (k == "env_key" && value.size() >= 2 && value.size() <= 64 && is_upper(value[0]) &&
      std::all_of(value.begin() + 1, value.end(),
                  [](char c) { return is_upper(c) || is_digit(c) || c == '_'; })) {
    return true;
  }
  return false;
}

bool is_mask(std::string_view text) {
  auto e = mask_end_at(text, 0);
  return e && *e == text.size();
}

bool begins_with_mask(std::string_view text) { return mask_end_at(text, 0).has_value(); }

std::optional<std::size_t> find_quote_end(std::string_view text, std::size_t start, char quote) {
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') return std::nullopt;
    if (quote == '"' && c == '\\') {
      ++i;
      continue;
    }
    if (c == quote) return i;
  }
  return std::nullopt;
}

RedactedText apply_redaction_rules(std::string_view text) {
  std::string current(text);
  std::size_t total = 0;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    std::size_t in_pass = 0;
    for (Rule rule : kRules) {
      Replacements reps;
      rule(current, reps);
      if (reps.empty()) continue;
      std::sort(reps.begin(), reps.end(),
                [](const Replacement& a, const Replacement& b) { return a.begin < b.begin; });
      // Keep them apart: a later one that overlaps an earlier one is dropped.
      Replacements kept;
      for (auto& r : reps) {
        if (!kept.empty() && r.begin < kept.back().end) continue;
        kept.push_back(std::move(r));
      }
      in_pass += kept.size();
      current = apply_reps(current, kept);
    }
    total += in_pass;
    if (in_pass == 0) break;
  }
  return {std::move(current), total};
}

RedactedText redact_text(std::string_view line) {
  Replacements reps;
  rule_url_credentials(line, reps);
  if (!reps.empty()) return {apply_reps(line, reps), reps.size()};
  const auto sep = line.find("://");
  if (sep != std::string_view::npos) {
    const std::size_t b = sep + 3;
    std::size_t e = b;
    while (e < line.size() && !is_space(line[e]) && line[e] != '/' && line[e] != '?' && line[e] != '#' &&
           line[e] != ',' && line[e] != ';') {
      ++e;
    }
    const std::string_view auth = line.substr(b, e - b);
    const auto at = auth.rfind('@');
    if (at != std::string_view::npos && at > 0 && auth.substr(0, at) != "***") {
      return {apply_reps(line, {{b, b + at, "***"}}), 1};
    }
  }
  return {std::string(line), 0};
}

namespace {

bool is_set_marker(std::string_view v) {
  if (!v.starts_with("set (len ") || !v.ends_with(")")) return false;
  const std::string_view digits = v.substr(9, v.size() - 10);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit);
}

std::size_t mask_under_key(nlohmann::json& v, std::string_view key) {
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // A masked "set (len N)" carries no secret, and masking it would state a wrong length.
    if (is_mask(s) || is_exempt_value(key, s) || is_set_marker(s)) return 0;
    v = length_mask(s);
    return 1;
  }
  if (v.is_number()) {
    const std::string t = v.dump();
    if (is_exempt_value(key, t)) return 0;
    v = length_mask(t);
    return 1;
  }
  std::size_t n = 0;
  if (v.is_array()) {
    for (auto& e : v) n += mask_under_key(e, key);
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) n += mask_under_key(it.value(), it.key());
  }
  return n;
}

// A "-NAME" or "--NAME" argument whose name is secret-looking.
std::optional<std::string> secret_flag_name(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_ref<const std::string&>();
  if (!s.starts_with("-")) return std::nullopt;
  s.remove_prefix(s.starts_with("--") ? 2 : 1);
  if (s.empty() || !is_alnum(s[0]) || !std::all_of(s.begin(), s.end(), is_name)) return std::nullopt;
  if (!is_secret_key_name(s)) return std::nullopt;
  return std::string(s);
}

}  // namespace

std::size_t redact_json_value(nlohmann::json& value) {
  if (value.is_string()) {
    auto r = apply_redaction_rules(value.get_ref<const std::string&>());
    if (r.count) value = std::move(r.text);
    return r.count;
  }
  std::size_t n = 0;
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto name = secret_flag_name(value[i]); name && i + 1 < value.size()) {
        nlohmann::json& next = value[i + 1];
        if (next.is_string()) {
          const std::string& s = next.get_ref<const std::string&>();
          if (!s.starts_with("-") && !is_mask(s) && !is_exempt_value(*name, s)) {
            next = length_mask(s);
            ++n;
            ++i;
            continue;
          }
        }
      }
      n += redact_json_value(value[i]);
    }
    return n;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      nlohmann::json member = std::move(it.value());
      if (is_secret_key_name(it.key())) {
        n += mask_under_key(member, it.key());
      } else {
        n += redact_json_value(member);
      }
      auto key = apply_redaction_rules(it.key());
      n += key.count;
      out[key.count ? key.text : it.key()] = std::move(member);
    }
    value = std::move(out);
  }
  return n;
}

}  // namespace tv4::agent::redact
