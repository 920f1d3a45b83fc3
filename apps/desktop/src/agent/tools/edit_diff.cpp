// The diff of an edit's confirm card: redacted lines, hunks with three lines
// of context, long lines shortened to the window around their change, and a
// cap of about 4,000 characters so a card never carries a whole file.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "agent/contract/error_value.hpp"
#include "agent/redact/redact.hpp"
#include "agent/tools/edit_config.hpp"

namespace tv4::agent::tools::edit {

using nlohmann::json;

namespace {

// Compared with (rows + 1) * (cols + 1) in line_ops, so a middle of 999 by 999 lines sits exactly
// at the limit and still gets its table.
constexpr std::size_t kMaxCells = 1'000'000;
constexpr std::size_t kLongLine = 400;
constexpr std::size_t kKeptHead = 160;
constexpr std::size_t kWindowMargin = 120;
// The widest changed span, in characters, that one line may have; at 1,501 the whole edit is
// refused.
constexpr std::size_t kMaxSpan = 1500;
constexpr std::size_t kCapLast = 4000;
// The 40 characters below kCapLast stay free for the trailer that counts the lines left out.
constexpr std::size_t kCapOther = 3960;
constexpr std::string_view kEllipsis = "…";

constexpr std::string_view kTooWide =
    "this change is too wide to show in full on the confirm card, so it was not proposed; nothing changed. "
    "Propose fewer changes at once";
constexpr std::string_view kMasked =
    "this change is inside text the confirm card masks as a secret, so it cannot be shown and was not "
    "proposed; nothing changed. Give the user the steps to change it by hand";

// Both texts pass through here before they are compared, so a secret is already masked when lines
// are matched, cut or printed. Without the byte order mark and the CR of each CRLF, files that
// differ only in these have equal lines. A CR with no LF after it stays.
std::string prepare_text(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::string masked = agent::redact::apply_redaction_rules(text).text;
  std::string out;
  out.reserve(masked.size());
  for (std::size_t i = 0; i < masked.size(); ++i) {
    if (masked[i] == '\r' && i + 1 < masked.size() && masked[i + 1] == '\n') continue;
    out += masked[i];
  }
  return out;
}

// The views point into `text`, which must outlive them. A final newline opens no extra line:
// "a\nb\n" gives a and b, and empty text gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Byte offsets of each character's start, plus the end.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> at;
  at.reserve(s.size() + 1);
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) at.push_back(i);
  }
  // The closing entry makes size() - 1 the character count (0 for empty text) and lets chars() cut
  // up to the end without a special case.
  at.push_back(s.size());
  return at;
}

std::string_view chars(std::string_view s, const std::vector<std::size_t>& at, std::size_t from,
                       std::size_t to) {
  return s.substr(at[from], at[to] - at[from]);
}

enum class Kind : std::uint8_t { Header, Same, Removed, Added };

struct OutLine {
  std::string text;
  Kind kind;
};

// A line with the line it is compared to on the other side; an empty partner makes the whole line
// count as changed.
struct Pair {
  std::string_view line;
  std::string_view partner;
};

// A removed or added line, cut to its window when the pair is long; `wide`
// is set when its changed span is too long for any card.
std::string changed_line(char sign, Pair p, bool& wide) {
  const auto a = char_starts(p.line);
  const auto b = char_starts(p.partner);
  const std::size_t la = a.size() - 1;
  const std::size_t lb = b.size() - 1;
  std::size_t head = 0;
  while (head < la && head < lb && chars(p.line, a, head, head + 1) == chars(p.partner, b, head, head + 1)) {
    ++head;
  }
  // The tail may not reach into the head, or repeated characters would count twice: "aaa" against
  // "aa" has head 2 and tail 0, which leaves one changed character.
  std::size_t tail = 0;
  while (tail < la - head && tail < lb - head &&
         chars(p.line, a, la - tail - 1, la - tail) == chars(p.partner, b, lb - tail - 1, lb - tail)) {
    ++tail;
  }
  // Only ever set, never cleared, because one flag collects the verdict over all lines of the
  // card.
  if (la - head - tail > kMaxSpan) wide = true;
  std::string out(1, sign);
  // The longer of the two decides, so a short line beside a long partner is cut around the same
  // place as that partner.
  if (std::max(la, lb) <= kLongLine) {
    out += p.line;
    return out;
  }
  // With 1,000 characters, head 500 and tail 480, the change is 500 to 519 and the window runs
  // from 380 up to 640, with an ellipsis on both sides. An unpaired line has head and tail 0, so
  // it is printed whole.
  const std::size_t from = head > kWindowMargin ? head - kWindowMargin : 0;
  const std::size_t to = std::min(la - tail + kWindowMargin, la);
  if (from > 0) out += kEllipsis;
  out += chars(p.line, a, from, std::max(from, to));
  if (to < la) out += kEllipsis;
  return out;
}

std::string same_line(std::string_view text) {
  std::string out = " ";
  const auto at = char_starts(text);
  if (at.size() - 1 > kLongLine) {
    out += chars(text, at, 0, kKeptHead);
    out += kEllipsis;
  } else {
    out += text;
  }
  return out;
}

}  // namespace

std::vector<LineOp> line_ops(const std::vector<std::string_view>& old_lines,
                             const std::vector<std::string_view>& new_lines) {
  const std::size_t n = old_lines.size();
  const std::size_t m = new_lines.size();
  std::size_t prefix = 0;
  while (prefix < n && prefix < m && old_lines[prefix] == new_lines[prefix]) ++prefix;
  std::size_t suffix = 0;
  // Counting only what the prefix left over keeps the two ends apart: old "a a" and new "a" give
  // prefix 1 and suffix 0, hence one removed line.
  while (suffix < n - prefix && suffix < m - prefix &&
         old_lines[n - 1 - suffix] == new_lines[m - 1 - suffix]) {
    ++suffix;
  }
  std::vector<LineOp> ops(prefix, LineOp::Same);
  const std::size_t rows = n - prefix - suffix;
  const std::size_t cols = m - prefix - suffix;
  if ((rows + 1) * (cols + 1) > kMaxCells) {
    // Too large for a table: the middle becomes one block of removals and additions. That is still
    // a correct edit script, only not a short one.
    ops.insert(ops.end(), rows, LineOp::Removed);
    ops.insert(ops.end(), cols, LineOp::Added);
  } else {
    // Lines become small numbers first, so each cell compares two integers.
    std::unordered_map<std::string_view, std::uint32_t> ids;
    std::vector<std::uint32_t> a(rows), b(cols);
    for (std::size_t i = 0; i < rows; ++i) {
      // ids.size() is read before the insertion, so a new line gets the next free number and a
      // known line keeps its own.
      a[i] = ids.try_emplace(old_lines[prefix + i], static_cast<std::uint32_t>(ids.size())).first->second;
    }
    for (std::size_t j = 0; j < cols; ++j) {
      b[j] = ids.try_emplace(new_lines[prefix + j], static_cast<std::uint32_t>(ids.size())).first->second;
    }
    const std::size_t w = cols + 1;
    std::vector<std::uint32_t> table((rows + 1) * w, 0);
    // table[i * w + j] is the length of the longest common subsequence of a from i and b from j.
    // Filling from the end lets the walk below run forwards; the extra last row and column stay 0.
    for (std::size_t i = rows; i-- > 0;) {
      std::uint32_t* row = &table[i * w];
      const std::uint32_t* below = &table[(i + 1) * w];
      for (std::size_t j = cols; j-- > 0;) {
        row[j] = a[i] == b[j] ? below[j + 1] + 1 : std::max(below[j], row[j + 1]);
      }
    }
    std::size_t i = 0, j = 0;
    while (i < rows && j < cols) {
      if (a[i] == b[j]) {
        ops.push_back(LineOp::Same);
        ++i;
        ++j;
      } else if (table[(i + 1) * w + j] < table[i * w + j + 1]) {
        ops.push_back(LineOp::Added);
        ++j;
      } else {
        // On a tie the removal goes first, so a replaced line reads as old, then new: A B C to A X
        // C yields Same, Removed, Added, Same.
        ops.push_back(LineOp::Removed);
        ++i;
      }
    }
    ops.insert(ops.end(), rows - i, LineOp::Removed);
    ops.insert(ops.end(), cols - j, LineOp::Added);
  }
  ops.insert(ops.end(), suffix, LineOp::Same);
  return ops;
}

// Prepares both texts, turns their line operations into hunks, renders these to lines and joins
// them under the cap. It fails rather than return a card on which a changed line is missing.
std::expected<std::string, json> card_diff(std::string_view old_text, std::string_view new_text) {
  // These strings own the bytes behind all line views below and must live until the lines are
  // rendered.
  const std::string old_prepared = prepare_text(old_text);
  const std::string new_prepared = prepare_text(new_text);
  const auto old_lines = split_lines(old_prepared);
  const auto new_lines = split_lines(new_prepared);
  const auto ops = line_ops(old_lines, new_lines);
  const std::size_t total = ops.size();

  // old_at[k] and new_at[k]: the line numbers (from 0) before operation k.
  std::vector<std::size_t> old_at(total + 1, 0), new_at(total + 1, 0);
  for (std::size_t k = 0; k < total; ++k) {
    old_at[k + 1] = old_at[k] + (ops[k] != LineOp::Added ? 1 : 0);
    new_at[k + 1] = new_at[k] + (ops[k] != LineOp::Removed ? 1 : 0);
  }

  std::vector<std::pair<std::size_t, std::size_t>> hunks;
  for (std::size_t k = 0; k < total; ++k) {
    if (ops[k] == LineOp::Same) continue;
    const std::size_t s = k >= 2 ? k - 2 : 0;
    const std::size_t e = std::min(k + 3, total);
    // Ranges that overlap or touch are joined, otherwise the context between two near changes
    // would be printed twice.
    if (!hunks.empty() && s <= hunks.back().second) {
      hunks.back().second = std::max(hunks.back().second, e);
    } else {
      hunks.emplace_back(s, e);
    }
  }

  bool wide = false;
  std::vector<OutLine> lines;
  for (const auto& [s, e] : hunks) {
    const std::size_t b = old_at[e] - old_at[s];
    const std::size_t d = new_at[e] - new_at[s];
    // A side with no lines names the line before the hunk, as unified diffs do: two lines added to
    // an empty file give "@@ -0,0 +1,2 @@".
    lines.push_back({fmt::format("@@ -{},{} +{},{} @@", b > 0 ? old_at[s] + 1 : old_at[s], b,
                                 d > 0 ? new_at[s] + 1 : new_at[s], d),
                     Kind::Header});
    std::size_t k = s;
    while (k < e) {
      if (ops[k] == LineOp::Same) {
        lines.push_back({same_line(old_lines[old_at[k]]), Kind::Same});
        ++k;
        continue;
      }
      // A run of changes is gathered first, then printed with removals before additions. The n-th
      // removed line is paired with the n-th added one; those left over on the longer side get an
      // empty partner.
      std::vector<std::string_view> removed, added;
      for (; k < e && ops[k] != LineOp::Same; ++k) {
        if (ops[k] == LineOp::Removed) {
          removed.push_back(old_lines[old_at[k]]);
        } else {
          added.push_back(new_lines[new_at[k]]);
        }
      }
      for (std::size_t r = 0; r < removed.size(); ++r) {
        const std::string_view partner = r < added.size() ? added[r] : std::string_view();
        lines.push_back({changed_line('-', {removed[r], partner}, wide), Kind::Removed});
      }
      for (std::size_t a = 0; a < added.size(); ++a) {
        const std::string_view partner = a < removed.size() ? removed[a] : std::string_view();
        lines.push_back({changed_line('+', {added[a], partner}, wide), Kind::Added});
      }
    }
  }

  std::string text;
  std::size_t count = 0;
  std::size_t kept = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t add = agent::redact::char_count(lines[i].text) + 1;
    // Only the last line may use the full cap, since no trailer can follow it.
    const std::size_t cap = i + 1 == lines.size() ? kCapLast : kCapOther;
    if (count + add > cap) {
      kept = i;
      break;
    }
    count += add;
    if (i > 0) text += '\n';
    text += lines[i].text;
  }
  if (kept < lines.size()) {
    const std::size_t left = lines.size() - kept;
    // Leaving out a removed or added line would hide part of what the user approves, so that
    // refuses the card. The trailer is therefore returned only when nothing but context was
    // dropped.
    for (std::size_t i = kept; i < lines.size(); ++i) {
      if (lines[i].kind == Kind::Removed || lines[i].kind == Kind::Added) wide = true;
    }
    if (!text.empty()) text += '\n';
    text += fmt::format("… {} more line{}", left, left == 1 ? "" : "s");
  }
  if (wide) return std::unexpected(agent::contract::error_value("diff_not_displayable", kTooWide));
  // No text means no hunks: after masking, both sides have the same lines.
  if (text.empty()) return std::unexpected(agent::contract::error_value("diff_not_displayable", kMasked));
  return text;
}

}  // namespace tv4::agent::tools::edit
