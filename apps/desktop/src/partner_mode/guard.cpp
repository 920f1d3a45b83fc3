#include "partner_mode/guard.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "text/text.hpp"

namespace tv4::partner_mode {

namespace {

constexpr std::array<std::string_view, 6> kDownloadWords = {
    "curl", "wget", "irm", "iwr", "invoke-webrequest", "invoke-restmethod"};
constexpr std::array<std::string_view, 2> kEvaluators = {"iex", "invoke-expression"};
constexpr std::array<std::string_view, 6> kShells = {"sh", "bash", "zsh", "dash", "ksh", "fish"};
constexpr std::array<std::string_view, 10> kPrefixArgOptions = {"-u", "-g", "-C", "-D", "-h",
                                                                "-p", "-r", "-t", "-T", "-U"};
constexpr std::array<std::string_view, 3> kStdinPaths = {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"};
constexpr std::array<std::string_view, 11> kReadOnly = {"diff", "cat", "echo", "export", "printf", "jq",
                                                        "grep", "tee", "wc",   "head",   "tail"};
constexpr std::string_view kDownloadString = "downloadstring";
constexpr std::string_view kScriptblock = "[scriptblock]::create";

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

struct Word {
  std::size_t begin;
  std::size_t end;
  std::string_view word;
};

// Every occurrence of the listed words in `lower` that stands as a word.
template <std::size_t N>
std::vector<Word> find_words(std::string_view lower, const std::array<std::string_view, N>& words) {
  std::vector<Word> out;
  for (std::string_view w : words) {
    for (std::size_t at = lower.find(w); at != std::string_view::npos; at = lower.find(w, at + 1)) {
      const std::size_t end = at + w.size();
      if (at > 0 && is_word_char(lower[at - 1])) continue;
      if (end < lower.size() && is_word_char(lower[end])) continue;
      out.push_back({at, end, w});
    }
  }
  std::sort(out.begin(), out.end(), [](const Word& a, const Word& b) { return a.begin < b.begin; });
  return out;
}

// Whether a word of `sorted` lies wholly within [begin, end).
bool any_within(const std::vector<Word>& sorted, std::size_t begin, std::size_t end) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), begin,
                             [](const Word& w, std::size_t b) { return w.begin < b; });
  for (; it != sorted.end() && it->begin < end; ++it) {
    if (it->end <= end) return true;
  }
  return false;
}

bool contains_within(std::string_view lower, std::string_view needle, std::size_t begin, std::size_t end) {
  if (end > lower.size() || begin >= end) return false;
  return lower.substr(begin, end - begin).find(needle) != std::string_view::npos;
}

struct Token {
  std::size_t begin;
  std::string_view text;  // as written
};

std::vector<Token> tokens_of(std::string_view s, std::size_t begin, std::size_t end) {
  std::vector<Token> out;
  std::size_t i = begin;
  while (i < end) {
    while (i < end && is_blank(s[i])) ++i;
    const std::size_t start = i;
    while (i < end && !is_blank(s[i])) ++i;
    if (i > start) out.push_back({start, s.substr(start, i - start)});
  }
  return out;
}

bool name_char(char c) {
  return is_alnum(c) || c == '.' || c == '_' || c == '/' || c == '\\' || c == '-' || c == '~' || c == ':';
}

std::string command_name(std::string_view token) {
  if (token == "&") return "&";
  while (!token.empty() && (token.front() == '"' || token.front() == '\'' || token.front() == '(')) {
    token.remove_prefix(1);
  }
  std::size_t n = 0;
  while (n < token.size() && name_char(token[n])) ++n;
  std::string name = text::ascii_lower(token.substr(0, n));
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  std::size_t keep = 0;
  while (keep < name.size() &&
         (is_alnum(name[keep]) || name[keep] == '.' || name[keep] == '_' || name[keep] == '-')) {
    ++keep;
  }
  name.resize(keep);
  while (name.size() > 1 && name.back() == '.') name.pop_back();
  if (name.size() > 4 && name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

bool is_python(std::string_view name) {
  if (!name.starts_with("python")) return false;
  for (char c : name.substr(6)) {
    if (!is_digit(c) && c != '.') return false;
  }
  return true;
}

bool is_interpreter(std::string_view name) {
  return one_of(name, kShells) || name == "pwsh" || name == "powershell" || name == "node" ||
         name == "perl" || is_python(name);
}

bool dash_letters_with(std::string_view tok, std::string_view wanted) {
  if (tok.size() < 2 || tok[0] != '-') return false;
  bool found = false;
  for (char c : tok.substr(1)) {
    if (!is_alpha(c)) return false;
    if (wanted.find(c) != std::string_view::npos) found = true;
  }
  return found;
}

bool is_code_option(std::string_view name, std::string_view tok) {
  if (one_of(name, kShells)) return dash_letters_with(tok, "c");
  if (name == "perl") return dash_letters_with(tok, "eE");
  if (is_python(name)) return tok == "-c" || tok == "-m";
  if (name == "node")
    return tok == "-e" || tok == "-p" || tok == "-pe" || tok == "--eval" || tok == "--print";
  if (name == "pwsh" || name == "powershell") {
    const std::string lower = text::ascii_lower(tok);
    return lower == "-c" || lower == "-command" || lower == "-f" || lower == "-file" || lower == "-e" ||
           lower == "-ec" || lower == "-encodedcommand";
  }
  return false;
}

std::string_view unquoted(std::string_view t) {
  while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
  return t;
}

bool is_script_path(std::string_view token) {
  const std::string_view t = unquoted(token);
  if (t.empty() || t.back() == '.') return false;
  for (char c : t) {
    if (!is_alnum(c) && std::string_view("._/\\-~$%{}").find(c) == std::string_view::npos) return false;
  }
  if (one_of(t, kStdinPaths)) return false;
  std::string_view last = t;
  if (auto slash = last.find_last_of("/\\"); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  if (last.size() > 1 && last.find('.', 1) != std::string_view::npos) return true;
  return t.starts_with("/") || t.starts_with("./") || t.starts_with("../") || t.starts_with("~/") ||
         t.starts_with("$");
}

std::string file_name(std::string_view token) {
  auto strip = [](char c) { return c == '"' || c == '\'' || c == '(' || c == ')'; };
  while (!token.empty() && strip(token.front())) token.remove_prefix(1);
  while (!token.empty() && strip(token.back())) token.remove_suffix(1);
  if (auto cut = token.find_first_of("?#"); cut != std::string_view::npos) token = token.substr(0, cut);
  std::string name = text::ascii_lower(token);
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
  std::size_t keep = 0;
  while (keep < name.size() &&
         (is_alnum(name[keep]) || std::string_view("._-$%{}").find(name[keep]) != std::string_view::npos)) {
    ++keep;
  }
  name.resize(keep);
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// The tokens of a segment from its command on (prefix commands, their
// options and leading assignments dropped).
std::vector<Token> command_tokens(const std::vector<Token>& tokens) {
  std::size_t i = 0;
  while (i < tokens.size()) {
    const std::string_view t = tokens[i].text;
    if (t.find('=') != std::string_view::npos && !t.starts_with("-")) {
      ++i;
      continue;
    }
    const std::string name = command_name(t);
    if (name == "sudo" || name == "env") {
      ++i;
      while (i < tokens.size() &&
             (tokens[i].text.starts_with("-") || tokens[i].text.find('=') != std::string_view::npos)) {
        const bool takes_next = one_of(tokens[i].text, kPrefixArgOptions);
        ++i;
        if (takes_next && i < tokens.size()) ++i;
      }
      continue;
    }
    break;
  }
  return {tokens.begin() + static_cast<std::ptrdiff_t>(i), tokens.end()};
}

bool runs_input(const std::vector<Token>& cmd) {
  if (cmd.empty()) return false;
  for (const auto& t : cmd) {
    if (text::ascii_lower(t.text).find(kScriptblock) != std::string::npos) return true;
  }
  const std::string name = command_name(cmd[0].text);
  if (one_of(name, kEvaluators)) return true;
  if (!is_interpreter(name)) return false;
  for (std::size_t i = 1; i < cmd.size(); ++i) {
    const std::string_view t = cmd[i].text;
    if (t == "-" || t == "-s") return true;
    if (is_code_option(name, t)) return i + 1 < cmd.size() && cmd[i + 1].text == "-";
    if (t.starts_with("-")) continue;
    return !is_script_path(t);
  }
  return true;
}

// The names of the files a command would run (at most two candidates).
std::vector<std::string> files_run(const std::vector<Token>& cmd) {
  std::vector<std::string> out;
  if (cmd.empty()) return out;
  if (auto f = file_name(cmd[0].text); !f.empty()) out.push_back(f);
  const std::string name = command_name(cmd[0].text);
  if (is_interpreter(name) || one_of(name, kEvaluators) || name == "." || name == "source" || name == "&") {
    for (std::size_t i = 1; i < cmd.size(); ++i) {
      if (cmd[i].text.starts_with("-")) continue;
      if (auto f = file_name(cmd[i].text); !f.empty()) out.push_back(f);
      break;
    }
  }
  return out;
}

bool short_letters(std::string_view t) {
  if (t.size() < 2 || t[0] != '-' || t[1] == '-') return false;
  return std::all_of(t.begin() + 1, t.end(), is_alpha);
}

// The files a download saves, from the tokens after its download word.
std::vector<std::string> download_files(std::string_view word, const std::vector<Token>& after) {
  std::vector<std::string> names;
  std::vector<std::string_view> raw;
  auto add = [&](std::string_view t) {
    if (t == "-") return;
    raw.push_back(t);
  };
  if (word == "curl") {
    bool remote = false;
    std::vector<std::string_view> urls;
    for (std::size_t i = 0; i < after.size(); ++i) {
      const std::string_view t = after[i].text;
      if (t == "-o" || t == "--output" || (short_letters(t) && t.back() == 'o')) {
        if (i + 1 < after.size()) add(after[++i].text);
        continue;
      }
      if (t.starts_with("--output=")) {
        add(t.substr(9));
        continue;
      }
      if (t == "-O" || t == "--remote-name" || t == "--remote-name-all" ||
          (short_letters(t) && t.find('O') != std::string_view::npos)) {
        remote = true;
        continue;
      }
      if (!t.starts_with("-")) urls.push_back(t);
    }
    if (remote) {
      for (auto u : urls) add(u);
    }
  } else if (word == "wget") {
    bool named = false;
    std::vector<std::string_view> urls;
    for (std::size_t i = 0; i < after.size(); ++i) {
      const std::string_view t = after[i].text;
      if (t == "--output-document") {
        named = true;
        if (i + 1 < after.size()) add(after[++i].text);
        continue;
      }
      if (t.starts_with("--output-document=")) {
        named = true;
        add(t.substr(18));
        continue;
      }
      if (t.size() >= 2 && t[0] == '-' && t[1] != '-') {
        const std::size_t o = t.find('O');
        bool letters_to_o = o != std::string_view::npos;
        for (std::size_t k = 1; letters_to_o && k < o; ++k) letters_to_o = is_alpha(t[k]);
        if (letters_to_o) {
          named = true;
          if (o + 1 == t.size()) {
            if (i + 1 < after.size()) add(after[++i].text);
          } else {
            add(t.substr(o + 1));
          }
          continue;
        }
      }
      if (!t.starts_with("-")) urls.push_back(t);
    }
    if (!named) {
      for (auto u : urls) add(u);
    }
  } else {
    for (std::size_t i = 0; i < after.size(); ++i) {
      if (text::ascii_lower(after[i].text) == "-outfile" && i + 1 < after.size()) add(after[++i].text);
    }
  }
  for (auto t : raw) {
    if (auto f = file_name(t); !f.empty()) names.push_back(f);
  }
  return names;
}

bool reads_only(std::string_view name) {
  if (one_of(name, kReadOnly)) return true;
  if (!name.starts_with("sha") || !name.ends_with("sum") || name.size() < 6) return false;
  return std::all_of(name.begin() + 3, name.end() - 3, is_digit);
}

// Segments of [begin, end) of `s` up to a comment; the comment's first byte
// (after the "#") or npos.
std::size_t cut_segments(std::string_view s, std::size_t begin, std::vector<CommandSegment>& out) {
  std::size_t start = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '#' && (i == begin || is_blank(s[i - 1]))) {
      out.push_back({start, i, "#"});
      return i + 1;
    }
    std::size_t len = 0;
    if (c == ';') {
      len = 1;
    } else if ((c == '&' || c == '|') && i + 1 < s.size() && s[i + 1] == c) {
      len = 2;
    } else if (c == '|') {
      len = 1;
    }
    if (len > 0) {
      out.push_back({start, i, std::string(s.substr(i, len))});
      i += len;
      start = i;
      continue;
    }
    ++i;
  }
  out.push_back({start, s.size(), ""});
  return std::string_view::npos;
}

// For each "(", the position of its closing ")" (or npos).
std::vector<std::size_t> match_brackets(std::string_view s) {
  std::vector<std::size_t> close(s.size(), std::string_view::npos);
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(') {
      open.push_back(i);
    } else if (s[i] == ')' && !open.empty()) {
      close[open.back()] = i;
      open.pop_back();
    }
  }
  return close;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
  while (i < s.size() && is_blank(s[i])) ++i;
  return i;
}

struct Analysis {
  std::string_view s;
  std::string lower;
  std::vector<Word> downloads;
  std::vector<Word> evaluators;
  std::vector<std::size_t> close;
  std::vector<TextRange> parts;

  // One past the closing ")" of the "(" at `open`, or the end of the stretch.
  std::size_t after_close(std::size_t open) const {
    return close[open] == std::string_view::npos ? s.size() : close[open] + 1;
  }

  void stretch(std::size_t begin);
};

void Analysis::stretch(std::size_t begin) {
  while (true) {
    std::vector<CommandSegment> segs;
    const std::size_t comment = cut_segments(s, begin, segs);
    const std::size_t n = segs.size();
    std::vector<std::vector<Token>> cmds(n);
    for (std::size_t i = 0; i < n; ++i) cmds[i] = command_tokens(tokens_of(s, segs[i].begin, segs[i].end));

    // Download then run.
    std::vector<bool> runs(n);
    for (std::size_t i = 0; i < n; ++i) runs[i] = runs_input(cmds[i]);
    std::vector<bool> pipe_runs(n, false);  // a later segment of its pipe runs its input
    for (std::size_t i = n; i-- > 0;) {
      if (segs[i].separator == "|" && i + 1 < n) pipe_runs[i] = runs[i + 1] || pipe_runs[i + 1];
    }
    std::unordered_map<std::string, std::size_t> last_runner;
    for (std::size_t i = 0; i < n; ++i) {
      for (auto& f : files_run(cmds[i])) last_runner[f] = i;
    }
    auto dl = std::lower_bound(downloads.begin(), downloads.end(), segs.front().begin,
                               [](const Word& w, std::size_t b) { return w.begin < b; });
    for (std::size_t i = 0; i < n; ++i) {
      while (dl != downloads.end() && dl->begin < segs[i].begin) ++dl;
      if (dl == downloads.end() || dl->end > segs[i].end) continue;
      bool guarded = pipe_runs[i];
      if (!guarded) {
        std::vector<Token> after;
        for (const auto& t : tokens_of(s, dl->end, segs[i].end)) after.push_back(t);
        for (const auto& f : download_files(dl->word, after)) {
          auto it = last_runner.find(f);
          if (it != last_runner.end() && it->second > i) guarded = true;
        }
      }
      if (guarded) parts.push_back({dl->begin, segs[i].end});
    }

    // Substitutions and evaluated downloads.
    const std::size_t region_end = comment == std::string_view::npos ? s.size() : comment - 1;
    std::vector<int> seg_reads(n, -1);  // -1 unknown, 0 runs, 1 only reads or bare assignment
    std::size_t seg = 0;
    for (std::size_t i = begin; i + 1 < region_end; ++i) {
      if (s[i + 1] != '(' || (s[i] != '$' && s[i] != '<')) continue;
      const std::size_t w = skip_blanks(s, i + 2);
      auto hit = std::lower_bound(downloads.begin(), downloads.end(), w,
                                  [](const Word& d, std::size_t b) { return d.begin < b; });
      if (hit == downloads.end() || hit->begin != w) continue;
      while (seg + 1 < n && segs[seg].end <= i) ++seg;
      if (seg_reads[seg] < 0) {
        std::string flat;
        for (std::size_t k = segs[seg].begin; k < segs[seg].end;) {
          if (k + 1 < segs[seg].end && s[k + 1] == '(' && (s[k] == '$' || s[k] == '<')) {
            flat += '_';
            k = after_close(k + 1);
          } else {
            flat += s[k++];
          }
        }
        const auto cmd = command_tokens(tokens_of(flat, 0, flat.size()));
        seg_reads[seg] = cmd.empty() || reads_only(command_name(cmd[0].text)) ? 1 : 0;
      }
      if (seg_reads[seg] == 0) parts.push_back({i, after_close(i + 1)});
    }
    auto ev = std::lower_bound(evaluators.begin(), evaluators.end(), begin,
                               [](const Word& w, std::size_t b) { return w.begin < b; });
    for (; ev != evaluators.end() && ev->end <= region_end; ++ev) {
      const Word& e = *ev;
      const std::size_t open = skip_blanks(s, e.end);
      if (open >= s.size() || s[open] != '(') continue;
      std::size_t end = after_close(open);
      // Chained calls: ".Name(...)".
      while (end < s.size() && s[end] == '.') {
        std::size_t k = end + 1;
        while (k < s.size() && (is_alnum(s[k]) || s[k] == '_')) ++k;
        if (k == end + 1 || k >= s.size() || s[k] != '(') break;
        end = after_close(k);
      }
      if (any_within(downloads, open, end) || contains_within(lower, kDownloadString, open, end)) {
        parts.push_back({e.begin, end});
      }
    }

    if (comment == std::string_view::npos) return;
    begin = comment;
  }
}

}  // namespace

std::vector<TextRange> find_guarded_parts(std::string_view stretch) {
  Analysis a{stretch, text::ascii_lower(stretch), {}, {}, {}};
  bool any = a.lower.find(kDownloadString) != std::string::npos;
  for (auto w : kDownloadWords) any = any || a.lower.find(w) != std::string::npos;
  if (!any) return {};
  a.downloads = find_words(a.lower, kDownloadWords);
  a.evaluators = find_words(a.lower, kEvaluators);
  a.close = match_brackets(stretch);
  a.stretch(0);
  std::sort(a.parts.begin(), a.parts.end(), [](const TextRange& x, const TextRange& y) {
    return x.begin < y.begin || (x.begin == y.begin && x.end < y.end);
  });
  std::vector<TextRange> merged;
  for (const auto& r : a.parts) {
    if (!merged.empty() && r.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

std::vector<CommandSegment> command_segments(std::string_view stretch) {
  std::vector<CommandSegment> out;
  cut_segments(stretch, 0, out);
  return out;
}

std::vector<TextRange> find_download_words(std::string_view stretch) {
  std::vector<TextRange> out;
  for (const Word& w : find_words(std::string_view(text::ascii_lower(stretch)), kDownloadWords)) {
    out.push_back({w.begin, w.end});
  }
  return out;
}

bool download_word_within(const std::vector<TextRange>& words, std::size_t begin, std::size_t end) {
  auto it = std::lower_bound(words.begin(), words.end(), begin,
                             [](const TextRange& w, std::size_t b) { return w.begin < b; });
  for (; it != words.end() && it->begin < end; ++it) {
    if (it->end <= end) return true;
  }
  return false;
}

bool find_download_word(std::string_view stretch, std::size_t begin, std::size_t end) {
  return download_word_within(find_download_words(stretch), begin, std::min(end, stretch.size()));
}

}  // namespace tv4::partner_mode
