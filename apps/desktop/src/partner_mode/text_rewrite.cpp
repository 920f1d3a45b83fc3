#include "partner_mode/text_rewrite.hpp"

#include <algorithm>
#include <unordered_map>

#include "partner_mode/contracts.hpp"
#include "partner_mode/vendor.hpp"
#include "text/text.hpp"
#include "text/unicode_case.hpp"

namespace tv4::partner_mode {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

bool only_blanks_or_cr(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view rtrim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Decoded code point at `i` of UTF-8 text, advancing `i` (bad bytes count as
// one character of their own).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + static_cast<std::size_t>(len) > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return cp;
}

Script script_of(std::string_view line) {
  bool cyrillic = false;
  for (std::size_t i = 0; i < line.size();) {
    const char32_t cp = next_code_point(line, i);
    if (cp >= 0x4E00 && cp <= 0x9FFF) return Script::Cjk;
    if (cp >= 0x0400 && cp <= 0x04FF) cyrillic = true;
  }
  return cyrillic ? Script::Cyrillic : Script::Latin;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  for (std::size_t f = s.find(from); f != std::string::npos; f = s.find(from, at)) {
    out.append(s, at, f - at);
    out += to;
    at = f + from.size();
  }
  out.append(s, at);
  s = std::move(out);
}

bool names_product(std::string_view s) {
  return s.find(kProductName) != std::string_view::npos || s.find(kProductShort) != std::string_view::npos;
}

bool has_domain_mention(std::string_view lower) {
  for (const auto& d : strip_contract().domains) {
    for (std::size_t at = lower.find(d); at != std::string_view::npos; at = lower.find(d, at + 1)) {
      const std::size_t end = at + d.size();
      if (at > 0 && is_alnum(lower[at - 1])) continue;
      if (end < lower.size() && (is_alnum(lower[end]) || lower[end] == '-' || lower[end] == '_')) continue;
      return true;
    }
  }
  return false;
}

bool contains_any(std::string_view hay, const std::vector<std::string>& needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const std::string& n) { return hay.find(n) != std::string_view::npos; });
}

// ---- line walk ----

std::size_t advance_column(std::size_t col, char c) { return c == '\t' ? (col / 4 + 1) * 4 : col + 1; }

struct FenceLine {
  char ch;
  std::size_t run;
  std::size_t after;  // index after the run
};

std::optional<FenceLine> fence_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  while (i < line.size() && line[i] == '>') {
    ++i;
    while (i < line.size() && is_blank(line[i])) ++i;
  }
  if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
  const char ch = line[i];
  std::size_t k = i;
  while (k < line.size() && line[k] == ch) ++k;
  if (k - i < 3) return std::nullopt;
  if (ch == '`' && line.find('`', k) != std::string_view::npos) return std::nullopt;
  return FenceLine{ch, k - i, k};
}

bool thematic_break(std::string_view line) {
  char mark = 0;
  std::size_t n = 0;
  for (char c : line) {
    if (is_blank(c)) continue;
    if (c != '-' && c != '*' && c != '_') return false;
    if (mark != 0 && c != mark) return false;
    mark = c;
    ++n;
  }
  return n >= 3;
}

// Content columns of the list items a line opens, outermost first.
std::vector<std::size_t> list_markers(std::string_view line) {
  std::vector<std::size_t> out;
  if (thematic_break(line)) return out;
  std::size_t i = 0;
  std::size_t col = 0;
  while (i < line.size() && is_blank(line[i])) col = advance_column(col, line[i++]);
  while (i < line.size()) {
    std::size_t k = i;
    if (line[k] == '-' || line[k] == '*' || line[k] == '+') {
      ++k;
    } else {
      while (k < line.size() && k - i < 9 && is_digit(line[k])) ++k;
      if (k == i || k >= line.size() || (line[k] != '.' && line[k] != ')')) break;
      ++k;
    }
    if (k < line.size() && !is_blank(line[k])) break;
    const std::size_t e = col + (k - i);
    std::size_t reached = e;
    std::size_t j = k;
    while (j < line.size() && is_blank(line[j])) reached = advance_column(reached, line[j++]);
    if (j >= line.size() || reached - e > 4) {
      out.push_back(e + 1);
      break;
    }
    out.push_back(reached);
    i = j;
    col = reached;
  }
  return out;
}

bool section_header(std::string_view line) {
  return line.starts_with("[ZH] ") || line.starts_with("[EN] ") || line.starts_with("[RU] ");
}

// ---- brackets and sentences ----

bool is_opener(std::string_view s, std::size_t i, std::size_t& len) {
  if (s[i] == '(') return (len = 1, true);
  if (s.compare(i, 3, "（") == 0) return (len = 3, true);
  return false;
}
bool is_closer(std::string_view s, std::size_t i, std::size_t& len) {
  if (s[i] == ')') return (len = 1, true);
  if (s.compare(i, 3, "）") == 0) return (len = 3, true);
  return false;
}

struct Pair {
  std::size_t open;   // index of the opener
  std::size_t inner;  // first byte inside
  std::size_t close;  // index of the closer
  std::size_t after;  // first byte after the closer
};

std::vector<Pair> outermost_pairs(std::string_view s) {
  std::vector<std::pair<std::size_t, std::size_t>> stack;  // opener index, its length
  std::vector<Pair> all;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (is_opener(s, i, len)) {
      stack.emplace_back(i, len);
    } else if (is_closer(s, i, len) && !stack.empty()) {
      auto [o, ol] = stack.back();
      stack.pop_back();
      all.push_back({o, o + ol, i, i + len});
    } else {
      len = 1;
    }
    i += len;
  }
  // Pairs nest, so a pair that starts inside the last kept one lies in it.
  std::sort(all.begin(), all.end(), [](const Pair& a, const Pair& b) { return a.open < b.open; });
  std::vector<Pair> out;
  for (const auto& p : all) {
    if (!out.empty() && p.open < out.back().after) continue;
    out.push_back(p);
  }
  return out;
}

struct Sentence {
  std::string_view text;  // with its trailing blanks
};

std::vector<Sentence> cut_sentences(std::string_view s) {
  const auto pairs = outermost_pairs(s);
  std::vector<Sentence> out;
  std::size_t start = 0;
  std::size_t p = 0;
  for (std::size_t i = 0; i < s.size();) {
    while (p < pairs.size() && pairs[p].after <= i) ++p;
    if (p < pairs.size() && pairs[p].open <= i && i < pairs[p].after) {
      i = pairs[p].after;
      continue;
    }
    std::size_t end = 0;
    if (s.compare(i, 3, "。") == 0 || s.compare(i, 3, "！") == 0 || s.compare(i, 3, "？") == 0 ||
        s.compare(i, 3, "；") == 0) {
      end = i + 3;
    } else if ((s[i] == '.' || s[i] == '!' || s[i] == '?' || s[i] == ';') &&
               (i + 1 == s.size() || is_blank(s[i + 1]))) {
      end = i + 1;
    }
    if (end == 0) {
      ++i;
      continue;
    }
    while (end < s.size() && is_blank(s[end])) ++end;
    out.push_back({s.substr(start, end - start)});
    start = end;
    i = end;
  }
  if (start < s.size()) out.push_back({s.substr(start)});
  return out;
}

std::size_t list_prefix_end(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_blank(s[i])) ++i;
  while (i < s.size()) {
    std::size_t k = i;
    if (s[k] == '-' || s[k] == '*' || s[k] == '+' || s[k] == '>') {
      ++k;
    } else {
      while (k < s.size() && is_digit(s[k])) ++k;
      if (k == i || k >= s.size() || (s[k] != '.' && s[k] != ')')) break;
      ++k;
    }
    if (k >= s.size() || !is_blank(s[k])) break;
    while (k < s.size() && is_blank(s[k])) ++k;
    i = k;
  }
  return i;
}

// Joins kept sentences: ";" before a removed one becomes ".".
std::string join_kept(const std::vector<std::string>& parts, const std::vector<bool>& removed) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (removed[i]) continue;
    std::string part = parts[i];
    if (i + 1 < parts.size() && removed[i + 1]) {
      const std::string_view body = rtrim_blanks(part);
      if (body.ends_with(";")) {
        part.replace(body.size() - 1, 1, ".");
      } else if (body.ends_with("；")) {
        part.replace(body.size() - 3, 3, "。");
      }
    }
    out += part;
  }
  return out;
}

// ---- partner sentence strip ----

// Steps after the table: brackets, prefix, sentences. nullopt: removed;
// `changed` tells whether anything went.
std::optional<std::string> strip_vendor_body(std::string_view line, bool& changed) {
  changed = false;
  std::string text;
  std::size_t at = 0;
  const auto& domains = strip_contract().domains;
  for (const auto& p : outermost_pairs(line)) {
    const std::string_view inside = line.substr(p.inner, p.close - p.inner);
    if (!is_vendor_text(inside)) continue;
    const std::string bare = text::unicode_lower(text::trim(inside));
    if (std::find(domains.begin(), domains.end(), bare) != domains.end()) continue;
    std::size_t cut = p.open;
    while (cut > at && is_blank(line[cut - 1])) --cut;
    text.append(line.substr(at, cut - at));
    at = p.after;
    changed = true;
  }
  text.append(line.substr(at));

  const std::size_t prefix = list_prefix_end(text);
  const auto sentences = cut_sentences(std::string_view(text).substr(prefix));
  std::vector<std::string> parts;
  std::vector<bool> removed;
  for (const auto& s : sentences) {
    parts.emplace_back(s.text);
    removed.push_back(is_vendor_text(s.text));
    if (removed.back()) changed = true;
  }
  if (!changed) return std::string(line);
  const std::string joined(rtrim_blanks(join_kept(parts, removed)));
  if (text::is_blank(joined)) return std::nullopt;
  return text.substr(0, prefix) + joined;
}

template <typename Test, typename Body>
std::string strip_table_row(std::string_view line, Test test, Body body) {
  std::vector<std::string_view> cells;
  std::size_t start = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '|' && (i == 0 || line[i - 1] != '\\')) {
      cells.push_back(line.substr(start, i - start));
      start = i + 1;
    }
  }
  cells.push_back(line.substr(start));
  std::string out(cells[0]);
  for (std::size_t c = 1; c < cells.size(); ++c) {
    out += '|';
    const std::string_view cell = cells[c];
    if (!test(cell)) {
      out += cell;
      continue;
    }
    const std::string_view trimmed = trim_blanks(cell);
    std::optional<std::string> result = test(trimmed) ? body(trimmed) : std::optional<std::string>(trimmed);
    if (result && !result->empty()) {
      if (!cell.empty() && is_blank(cell.front())) out += ' ';
      out += *result;
      if (!cell.empty() && is_blank(cell.back())) out += ' ';
    } else if (cell.find_first_of(" \t") != std::string_view::npos) {
      out += ' ';
    }
  }
  return out;
}

bool table_row(std::string_view line) {
  const std::size_t first = line.find_first_not_of(" \t");
  return first != std::string_view::npos && line[first] == '|';
}

// Splits off one trailing carriage return so that it stays where it was.
std::string_view without_cr(std::string_view line, bool& cr) {
  cr = line.ends_with('\r');
  return cr ? line.substr(0, line.size() - 1) : line;
}

// ---- relay sell strip ----

constexpr std::string_view kStops[] = {".", "!", "?", ";", "。", "！", "？", "；"};
constexpr std::string_view kBreaks[] = {"，", "；", ",", ";", " — "};

// The start of rest's lower-cased text, long enough for any sell tail.
std::string lower_prefix(std::string_view rest, std::size_t bytes) {
  std::size_t n = std::min(rest.size(), bytes);
  while (n < rest.size() && (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80) ++n;
  return text::unicode_lower(rest.substr(0, n));
}

std::optional<std::string> sell_tail_cut(std::string_view t) {
  const auto& tails = sell_contract().sell_tails;
  std::size_t longest = 0;
  for (const auto& s : tails) longest = std::max(longest, s.size());
  const auto pairs = outermost_pairs(t);
  std::size_t p = 0;
  for (std::size_t i = 0; i < t.size();) {
    while (p < pairs.size() && pairs[p].after <= i) ++p;
    if (p < pairs.size() && pairs[p].open <= i && i < pairs[p].after) {
      i = pairs[p].after;
      continue;
    }
    for (std::string_view b : kBreaks) {
      if (t.compare(i, b.size(), b) != 0) continue;
      const std::string_view head = rtrim_blanks(t.substr(0, i));
      std::string_view rest = t.substr(i + b.size());
      while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
      const std::string lower = lower_prefix(rest, longest * 2 + 8);
      const bool tail =
          std::any_of(tails.begin(), tails.end(), [&](const std::string& s) { return lower.starts_with(s); });
      if (!text::is_blank(head) && tail && !is_sell_text(head)) return std::string(head);
      break;
    }
    ++i;
  }
  return std::nullopt;
}

std::optional<std::string> strip_sell_body(std::string_view line) {
  std::string text;
  std::size_t at = 0;
  bool changed = false;
  for (const auto& p : outermost_pairs(line)) {
    const std::string_view inside = line.substr(p.inner, p.close - p.inner);
    if (!is_sell_text(inside)) continue;
    changed = true;
    if (auto head = sell_tail_cut(inside)) {
      text.append(line.substr(at, p.inner - at));
      text += *head;
      at = p.close;
      continue;
    }
    std::size_t cut = p.open;
    while (cut > at && is_blank(line[cut - 1])) --cut;
    text.append(line.substr(at, cut - at));
    at = p.after;
  }
  text.append(line.substr(at));

  const std::size_t prefix = list_prefix_end(text);
  const std::string_view after_prefix = std::string_view(text).substr(prefix);
  std::vector<std::string> parts;
  std::vector<bool> removed;
  bool any_removed = false;
  for (const auto& s : cut_sentences(after_prefix)) {
    if (!is_sell_text(s.text)) {
      parts.emplace_back(s.text);
      removed.push_back(false);
      continue;
    }
    const std::string_view body = rtrim_blanks(s.text);
    const std::string_view blanks = s.text.substr(body.size());
    std::string_view stop;
    for (std::string_view st : kStops) {
      if (body.ends_with(st)) stop = st;
    }
    if (auto head = sell_tail_cut(body.substr(0, body.size() - stop.size()))) {
      parts.push_back(*head + std::string(stop) + std::string(blanks));
      removed.push_back(false);
    } else {
      parts.emplace_back(s.text);
      removed.push_back(true);
      any_removed = true;
    }
  }
  std::string joined_all;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (!removed[i]) joined_all += parts[i];
  }
  if (!changed && !any_removed && joined_all == after_prefix) return std::string(line);
  const std::string joined(rtrim_blanks(join_kept(parts, removed)));
  if (text::is_blank(joined)) return std::nullopt;
  return text.substr(0, prefix) + joined;
}

std::optional<std::string> sell_line(std::string_view full) {
  bool cr = false;
  const std::string_view line = without_cr(full, cr);
  if (!is_sell_text(line)) return std::string(full);
  std::optional<std::string> out;
  if (table_row(line)) {
    out = strip_table_row(line, is_sell_text, strip_sell_body);
  } else {
    out = strip_sell_body(line);
  }
  if (out && cr) *out += '\r';
  return out;
}

template <typename LineFn>
std::string walk(std::string_view text, LineFn fn) {
  const auto lines = split_lines(text);
  const auto code = classify_lines(lines);
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::optional<std::string> kept = fn(lines[i], code[i]);
    if (!kept) continue;
    if (!first) out += '\n';
    out += *kept;
    first = false;
  }
  return out;
}

}  // namespace

bool is_vendor_text(std::string_view text) {
  const std::string lower = text::unicode_lower(text);
  return has_domain_mention(lower) || contains_any(lower, strip_contract().standalone);
}

bool is_sell_text(std::string_view text) {
  const auto& sell = sell_contract();
  std::string lower = text::unicode_lower(text);
  if (contains_any(lower, sell.sell_phrases)) return true;
  if (!has_domain_mention(lower) && !contains_any(lower, sell.names)) return false;
  for (const auto& n : sell.not_sell) replace_all(lower, n, " ");
  return contains_any(lower, sell.tv4_sell_words);
}

std::string apply_rewrites(std::string_view text) {
  const auto& c = strip_contract();
  std::string out;
  bool first = true;
  for (std::string_view original : split_lines(text)) {
    std::string line(original);
    std::optional<Script> script;
    auto apply = [&](const Rewrite& r) {
      if (line.find(r.from) == std::string::npos) return;
      if (r.script) {
        if (!script) script = script_of(original);
        if (*script != *r.script) return;
      }
      replace_all(line, r.from, r.to);
    };
    if (names_product(line)) {
      for (const auto& r : c.rewrites) apply(r);
    } else {
      for (std::size_t i : c.neutral_rewrites) apply(c.rewrites[i]);
    }
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return out;
}

std::vector<bool> classify_lines(const std::vector<std::string_view>& lines) {
  std::vector<bool> code(lines.size(), false);
  bool in_fence = false;
  char fence_char = 0;
  std::size_t fence_run = 0;
  std::vector<std::size_t> list_stack;
  bool prev_blank = true;
  bool prev_indented = false;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    if (section_header(line)) {
      list_stack.clear();
      prev_indented = false;
      in_fence = false;
      prev_blank = false;
      continue;
    }
    if (in_fence) {
      code[n] = true;
      if (auto f = fence_line(line);
          f && f->ch == fence_char && f->run >= fence_run && only_blanks_or_cr(line.substr(f->after))) {
        in_fence = false;
      }
      prev_blank = false;
      continue;
    }
    if (only_blanks_or_cr(line)) {
      prev_blank = true;
      continue;
    }
    std::size_t col = 0;
    for (std::size_t i = 0; i < line.size() && is_blank(line[i]); ++i) col = advance_column(col, line[i]);
    const auto markers = list_markers(line);
    if (prev_blank || !markers.empty()) {
      while (!list_stack.empty() && list_stack.back() > col) list_stack.pop_back();
    }
    const std::size_t c = list_stack.empty() ? 0 : list_stack.back();
    if (col >= c + 4 && (prev_blank || prev_indented)) {
      code[n] = true;
      prev_indented = true;
    } else if (auto f = col <= c + 3 ? fence_line(line) : std::nullopt) {
      code[n] = true;
      in_fence = true;
      fence_char = f->ch;
      fence_run = f->run;
      prev_indented = false;
    } else {
      list_stack.insert(list_stack.end(), markers.begin(), markers.end());
      prev_indented = false;
    }
    prev_blank = false;
  }
  return code;
}

std::optional<std::string> strip_sentences(std::string_view full) {
  bool cr = false;
  const std::string_view line = without_cr(full, cr);
  if (!is_vendor_text(line)) return std::string(full);
  std::optional<std::string> out;
  auto body = [](std::string_view s) {
    bool changed = false;
    return strip_vendor_body(s, changed);
  };
  if (table_row(line)) {
    out = strip_table_row(line, is_vendor_text, body);
  } else {
    out = body(line);
  }
  if (out && cr) *out += '\r';
  return out;
}

std::optional<std::string> rewrite_prose_line(std::string_view line, const PartnerRewriteContext& ctx) {
  std::string text(line);
  if (text.find("](") != std::string::npos) {
    const auto& domains = strip_contract().domains;
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    while ((i = text.find('[', i)) != std::string::npos) {
      const std::size_t close = text.find(']', i + 1);
      if (close == std::string::npos) break;
      const std::string_view label = std::string_view(text).substr(i + 1, close - i - 1);
      const std::size_t url_end =
          close + 1 < text.size() && text[close + 1] == '(' ? text.find(')', close + 2) : std::string::npos;
      bool vendor = false;
      if (label.find('[') == std::string_view::npos && url_end != std::string::npos) {
        const std::string_view url = std::string_view(text).substr(close + 2, url_end - close - 2);
        if (url.find_first_of(" \t(") == std::string_view::npos) {
          const std::string lower = text::ascii_lower(url);
          std::string_view rest;
          if (lower.starts_with("https://")) {
            rest = std::string_view(lower).substr(8);
          } else if (lower.starts_with("http://")) {
            rest = std::string_view(lower).substr(7);
          }
          if (!rest.empty()) {
            const std::string_view host = rest.substr(0, rest.find_first_of("/?#:"));
            for (const auto& d : domains) {
              if (host == d ||
                  (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.')) {
                vendor = true;
              }
            }
          }
        }
      }
      if (!vendor) {
        ++i;
        continue;
      }
      const std::size_t start = i > copied && text[i - 1] == '!' ? i - 1 : i;
      out.append(text, copied, start - copied);
      out += label;
      copied = url_end + 1;
      i = copied;
    }
    out.append(text, copied);
    text = std::move(out);
  }

  if (text.find('`') != std::string::npos) {
    // Runs of backticks and, for each, the next run of the same length.
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t i = 0; i < text.size();) {
      if (text[i] != '`') {
        ++i;
        continue;
      }
      std::size_t k = i;
      while (k < text.size() && text[k] == '`') ++k;
      runs.emplace_back(i, k - i);
      i = k;
    }
    std::vector<std::size_t> partner(runs.size(), runs.size());
    std::unordered_map<std::size_t, std::size_t> next_of_len;
    for (std::size_t r = runs.size(); r-- > 0;) {
      auto it = next_of_len.find(runs[r].second);
      if (it != next_of_len.end()) partner[r] = it->second;
      next_of_len[runs[r].second] = r;
    }
    std::string out;
    std::size_t prose_start = 0;
    for (std::size_t r = 0; r < runs.size();) {
      if (partner[r] == runs.size()) {
        ++r;
        continue;
      }
      const std::size_t inner = runs[r].first + runs[r].second;
      const std::size_t closing = runs[partner[r]].first;
      out += rewrite_prose_run(std::string_view(text).substr(prose_start, inner - prose_start), ctx);
      out += rewrite_code_part(std::string_view(text).substr(inner, closing - inner), ctx);
      prose_start = closing;
      r = partner[r] + 1;
    }
    out += rewrite_prose_run(std::string_view(text).substr(prose_start), ctx);
    text = std::move(out);
  } else {
    text = rewrite_prose_run(text, ctx);
  }
  return strip_sentences(text);
}

std::string strip_partner_text(std::string_view text, const PartnerRewriteContext& ctx) {
  const std::string rewritten = apply_rewrites(text);
  return walk(rewritten, [&](std::string_view line, bool code) -> std::optional<std::string> {
    if (code) return rewrite_code_part(line, ctx);
    return rewrite_prose_line(line, ctx);
  });
}

void strip_partner_text_in_place(std::string& text, const PartnerRewriteContext& ctx) {
  text = strip_partner_text(text, ctx);
}

std::string strip_relay_sell(std::string_view text) {
  return walk(text, [](std::string_view line, bool code) -> std::optional<std::string> {
    if (code) return std::string(line);
    return sell_line(line);
  });
}

void strip_relay_sell_in_place(std::string& text) { text = strip_relay_sell(text); }

}  // namespace tv4::partner_mode
