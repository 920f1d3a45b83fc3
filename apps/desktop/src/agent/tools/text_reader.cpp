/*
 * Reads a text file for the agent and returns a window of its lines with secrets masked. The bytes
 * come from a descriptor opened through the identity check, are decoded to UTF-8, and then go
 * through one of three treatments chosen by file name: key-only masking, git credential removal
 * plus the redaction rules, or the rules alone. Masking runs on the whole decoded text before the
 * window is cut, because a window starting inside a multi-line quoted value would not show the
 * opening quote that marks it as secret.
 */
#include "agent/tools/text_reader.hpp"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "agent/contract/error_value.hpp"
#include "agent/redact/redact.hpp"
#include "text/unicode_case.hpp"

namespace tv4::agent::tools {

namespace {

// Each piece keeps its "\n", so joining the pieces gives the text back: "a\nb" yields "a\n" and
// "b". A final newline adds no empty piece, and empty text yields none. The views point into the
// caller's text.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto j = text.find('\n', i);
    const auto end = j == std::string_view::npos ? text.size() : j + 1;
    out.push_back(text.substr(i, end - i));
    i = end;
  }
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// Leading white space, Unicode included.
std::size_t leading_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (is_space(s[i])) {
      ++i;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) break;
    UChar32 c = 0;
    int32_t k = static_cast<int32_t>(i);
    // U8_NEXT moves k past one character and makes c negative for ill-formed bytes. i takes over k
    // only after the white space test, so the result stops at the start of the first other
    // character.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), k, static_cast<int32_t>(s.size()), c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = static_cast<std::size_t>(k);
  }
  return i;
}

// The value is never written, and the name goes through the redaction rules as well. Blanks around
// "=" are not kept: "export  A = x" becomes "export A=***".
void mask_assignment(std::string& out, const EnvAssignment& a) {
  out += a.prefix;
  out += redact::apply_redaction_rules(a.name).text;
  out += "=***";
}

}  // namespace

// "export\tA_1 = x" gives the prefix "export ", the name "A_1" and the value " x", whose leading
// blank stays. There is no result without "=", for an empty name, for a name starting with a
// digit, or for a character such as "-" in it.
std::optional<EnvAssignment> parse_env_assignment(std::string_view line) {
  EnvAssignment a;
  // A blank must follow the word, so "export=1" and "exportX=1" are parsed as ordinary names.
  if (line.starts_with("export") && line.size() > 6 && (line[6] == ' ' || line[6] == '\t')) {
    a.prefix = "export ";
    line.remove_prefix(6);
    line.remove_prefix(leading_space(line));
  }
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  auto name = line.substr(0, eq);
  while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  auto ok_first = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!ok_first(name[0])) return std::nullopt;
  for (char c : name) {
    if (!ok_first(c) && !(c >= '0' && c <= '9') && c != '.') return std::nullopt;
  }
  a.name = std::string(name);
  a.value = std::string(line.substr(eq + 1));
  return a;
}

// Works line by line and keeps line endings, except inside a quoted value that spans lines: A="x,
// then y", then B=1 comes out as A=*** and B=*** on two lines.
std::string mask_dotenv_text(std::string_view text) {
  const auto lines = split_lines(text);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto body = lines[i];
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    const auto ending = lines[i].substr(body.size());
    const auto indent = leading_space(body);
    const auto trimmed = body.substr(indent);
    if (trimmed.empty()) {
      out += lines[i];
      continue;
    }
    if (trimmed.starts_with("#")) {
      auto rest = trimmed.substr(1);
      rest.remove_prefix(leading_space(rest));
      if (auto a = parse_env_assignment(rest)) {
        // rest is a suffix of body, so the size difference is the length of the indent, the "#"
        // and the blanks after it. "# KEY=abc" becomes "# KEY=***".
        out += body.substr(0, body.size() - rest.size());
        mask_assignment(out, *a);
      } else {
        out += redact::apply_redaction_rules(body).text;
      }
      out += ending;
      continue;
    }
    out += body.substr(0, indent);
    if (auto a = parse_env_assignment(trimmed)) {
      mask_assignment(out, *a);
      std::string_view value = a->value;
      value.remove_prefix(leading_space(value));
      if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
        const char q = value[0];
        if (!redact::find_quote_end(value, 1, q)) {
          // The quoted value runs on: drop its lines up to the closing quote.
          while (++i < lines.size()) {
            if (redact::find_quote_end(lines[i], 0, q)) break;
          }
          // One ending stands for all lines of the value, and whatever follows the closing quote
          // on its line is dropped too. If the quote never closes, i reaches the end and the rest
          // of the text is left out.
          out += ending;
          continue;
        }
      }
    } else {
      // A line that is neither blank, comment nor assignment may be part of a value, so none of it
      // is shown.
      out += "***";
    }
    out += ending;
  }
  return out;
}

// Drops each credential section from its header up to the next header of another kind. Lines
// before the first header are kept.
std::string strip_git_credentials(std::string_view text) {
  std::string out;
  bool inside = false;
  for (auto line : split_lines(text)) {
    auto t = line.substr(line.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos
                             ? line.size()
                             : line.find_first_not_of(" \t\r\n\v\f"));
    if (t.starts_with("[")) {
      auto h = t.substr(1);
      // On a line with nothing but blanks after "[", the search returns npos, and min keeps the
      // removal within the view.
      h.remove_prefix(std::min(h.size(), h.find_first_not_of(" \t\r\n\v\f")));
      // Ten letters and one delimiter: the length check makes h[10] readable, and the delimiter
      // test keeps a section such as "[credentials]" from matching.
      bool cred = h.size() >= 11;
      for (std::size_t k = 0; cred && k < 10; ++k) {
        cred = std::tolower(static_cast<unsigned char>(h[k])) == "credential"[k];
      }
      cred = cred && (h[10] == ' ' || h[10] == '\t' || h[10] == '"' || h[10] == '.' || h[10] == ']');
      inside = cred;
      if (!cred) out += line;
      continue;
    }
    if (!inside) out += line;
  }
  return out;
}

}  // namespace tv4::agent::tools

namespace tv4::agent::tools {

namespace {

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(buf, static_cast<std::size_t>(n));
}

// Joins surrogate pairs, so the little-endian bytes 3D D8 00 DE become U+1F600. A lone surrogate
// becomes U+FFFD, and an odd last byte is ignored.
std::string decode_utf16(std::string_view b, bool little) {
  std::string out;
  const std::size_t n = b.size() / 2;
  auto unit = [&](std::size_t i) -> char16_t {
    const auto lo = static_cast<unsigned char>(b[2 * i + (little ? 0 : 1)]);
    const auto hi = static_cast<unsigned char>(b[2 * i + (little ? 1 : 0)]);
    return static_cast<char16_t>(lo | (hi << 8));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t u = unit(i);
    if (U16_IS_LEAD(u) && i + 1 < n && U16_IS_TRAIL(unit(i + 1))) {
      append_utf8(out, U16_GET_SUPPLEMENTARY(u, unit(i + 1)));
      ++i;
    } else if (U16_IS_SURROGATE(u)) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// Lower-cased last component and its parent: "/home/u/.git/config" gives "config" and ".git". The
// parent is empty for a bare name or an entry directly under "/".
std::pair<std::string, std::string> name_pair(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string_view parent;
  if (slash != std::string_view::npos && slash > 0) {
    const auto dir = path.substr(0, slash);
    const auto s2 = dir.rfind('/');
    parent = s2 == std::string_view::npos ? dir : dir.substr(s2 + 1);
  }
  return {text::unicode_lower(name), text::unicode_lower(parent)};
}

}  // namespace

std::optional<std::string> decode_text(std::string_view bytes, bool cut) {
  std::string text;
  if (bytes.starts_with("\xFF\xFE")) {
    text = decode_utf16(bytes.substr(2), true);
  } else if (bytes.starts_with("\xFE\xFF")) {
    text = decode_utf16(bytes.substr(2), false);
  } else {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    // A zero byte near the start marks the file as not text. The UTF-16 marks are tested before
    // this, since ASCII characters in UTF-16 contain zero bytes.
    if (bytes.substr(0, 8192).find('\0') != std::string_view::npos) return std::nullopt;
    icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())))
        .toUTF8String(text);
  }
  // The read limit can split the last character, which then decodes to U+FFFD, three bytes in
  // UTF-8.
  if (cut && text.ends_with("\uFFFD")) text.resize(text.size() - 3);
  return text;
}

nlohmann::json read_text_file(const nlohmann::json& input, const prepare::ReadCallContext& context) {
  auto checked = prepare::check_file_tool_args(input, context);
  if (auto* err = std::get_if<nlohmann::json>(&checked)) return *err;
  const auto& read = std::get<prepare::PreparedRead>(checked);
  if (read.needs_approval && !context.approved) {
    return contract::error_value("needs_approval", "the user has to allow reading this file first");
  }
  // From here on the descriptor is used instead of the path, so the type check and the reads
  // concern the same open file. Each return before the close after the loop has to close it
  // itself.
  auto fd = agent::prepare::recheck_identity(read.resolved, context.policy);
  if (!fd) return agent::prepare::read_failed_error(fd.error().message);
  struct stat st {};
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(*fd);
    return agent::prepare::not_a_file_error();
  }
  std::string bytes(kTextReadLimit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = ::read(*fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is copied before close, which may change errno.
      const std::string why = std::strerror(errno);
      ::close(*fd);
      return agent::prepare::read_failed_error(why);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(*fd);
  // The buffer holds one byte more than the limit: 262144 bytes read means a complete file, 262145
  // a cut one.
  const bool cut = got > kTextReadLimit;
  bytes.resize(std::min(got, kTextReadLimit));
  auto text = decode_text(bytes, cut);
  if (!text) return contract::error_value("not_text", "this is not a text file");

  // Both the requested and the resolved name are tested, so a link with a harmless name to an .env
  // file is masked, and so is a link named .env to another file.
  const auto a = name_pair(read.path_text);
  const auto b = name_pair(read.resolved.canonical);
  auto is_env = [](const std::string& n) { return n.starts_with(".env") || n.ends_with(".env"); };
  auto is_git = [](const std::pair<std::string, std::string>& p) {
    return p.first == ".gitconfig" || (p.first == "config" && (p.second == "git" || p.second == ".git"));
  };
  const bool keys_only = is_env(a.first) || is_env(b.first);
  if (keys_only) {
    *text = agent::tools::mask_dotenv_text(*text);
  } else if (is_git(a) || is_git(b)) {
    *text = agent::redact::apply_redaction_rules(agent::tools::strip_git_credentials(*text)).text;
  } else {
    *text = agent::redact::apply_redaction_rules(*text).text;
  }
  std::vector<std::string_view> lines;
  {
    std::string_view t = *text;
    std::size_t i = 0;
    while (i < t.size()) {
      const auto j = t.find('\n', i);
      const auto end = j == std::string_view::npos ? t.size() : j + 1;
      lines.push_back(t.substr(i, end - i));
      i = end;
    }
  }
  const std::uint64_t total = lines.size();
  // In a cut file the requested line may exist beyond the limit, hence an error. In a complete
  // file the same request gives empty content and zero lines.
  if (cut && read.start_line > total) {
    return contract::error_value("beyond_read_limit", "only the first 256 KiB of a file can be read");
  }
  const std::uint64_t first = std::min(read.start_line - 1, total);
  const std::uint64_t span = read.max_lines > UINT64_MAX - first ? UINT64_MAX : first + read.max_lines;
  const std::uint64_t end = std::min(span, total);
  std::string content;
  for (auto i = first; i < end; ++i) content += lines[i];
  nlohmann::json out{{"kind", "file_text"},
                     {"path", agent::redact::apply_redaction_rules(read.resolved.canonical).text},
                     {"start_line", read.start_line},
                     {"lines", end - first},
                     {"content", std::move(content)},
                     {"truncated", cut || span < total}};
  if (keys_only) out["keys_only"] = true;
  return out;
}

}  // namespace tv4::agent::tools
