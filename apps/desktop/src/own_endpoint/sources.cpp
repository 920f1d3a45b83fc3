/*
 * Collects variable definitions from the process environment, the Windows user and system
 * environments, shell start-up files and PowerShell profiles, and hands each to a callback with
 * its source. scan_relay_sources fixes the order of the sources and sends file text to
 * parse_shell_text or parse_powershell_text, which read line by line and evaluate nothing; a value
 * that would need evaluation is passed on as raw text marked dynamic. lookup_var builds on that
 * walk and lets the first usable definition win, so the order of sources, files and folders
 * decides its result. Files that cannot be read or decoded are skipped.
 */
#include "own_endpoint/sources.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "fsio/fs.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace tv4::own_endpoint {

std::string_view source_kind_text(SourceKind kind) {
  switch (kind) {
    case SourceKind::ProcessEnv: return "process-env";
    case SourceKind::WindowsUserEnv: return "windows-user-env";
    case SourceKind::WindowsSystemEnv: return "windows-system-env";
    case SourceKind::ShellRc: return "shell-rc";
    case SourceKind::PowershellProfile: return "powershell-profile";
    case SourceKind::ClaudeSettings: return "claude-settings";
    case SourceKind::CodexConfig: return "codex-config";
    case SourceKind::CodexAuth: return "codex-auth";
  }
  // Reached only for a value outside the enumerators. With no default label in the switch,
  // compilers can warn when a new enumerator is not handled.
  return "process-env";
}

}  // namespace tv4::own_endpoint

namespace tv4::own_endpoint::sources {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> kShellFiles = {".bashrc", ".bash_profile", ".profile",
                                                         ".zshrc",  ".zprofile",     ".zshenv"};
// The same files as kShellFiles, with the zsh ones first. The order matters because lookup_var
// keeps the first match.
constexpr std::array<std::string_view, 6> kZshFirst = {".zshrc",  ".zprofile",     ".zshenv",
                                                       ".bashrc", ".bash_profile", ".profile"};
constexpr std::array<std::string_view, 3> kOneDriveVars = {"OneDrive", "OneDriveConsumer",
                                                           "OneDriveCommercial"};
constexpr std::array<std::string_view, 2> kProfileFolders = {"PowerShell", "WindowsPowerShell"};
constexpr std::string_view kProfileFile = "Microsoft.PowerShell_profile.ps1";
// Each is compared without regard to case and must be followed by a separator or the end of the
// value, which lookup_var checks.
constexpr std::array<std::string_view, 5> kHomePrefixes = {"~", "$HOME", "${HOME}", "$env:HOME",
                                                           "$env:USERPROFILE"};
constexpr std::uint64_t kProfileMaxBytes = 1'048'575;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::string_view ltrim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  return s;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(s.front())) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

bool starts_with_export(std::string_view line) {
  // The size test guards the read of line[6] and also rules out a bare "export".
  return line.size() > 6 && line.starts_with("export") && is_blank(line[6]);
}

// Calls `fn(line, number)` for every line, trimmed of blanks, tabs and CRs.
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  unsigned number = 0;
  while (!text.empty() || number == 0) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++number;
    while (!line.empty() && (is_blank(line.front()) || line.front() == '\r')) line.remove_prefix(1);
    while (!line.empty() && (is_blank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    fn(line, number);
    if (nl == std::string_view::npos) break;
  }
}

void report(const DefinitionFn& cb, const SettingSource& file, unsigned line, std::string_view name,
            std::optional<std::string> value, bool dynamic) {
  // Works on a copy, so the caller's source, which is shared by all lines of the file, keeps its
  // own line number.
  SettingSource at = file;
  at.line = line;
  VarDefinition def;
  def.name = std::string(name);
  def.value = std::move(value);
  def.dynamic = dynamic;
  cb(at, def);
}

// The PowerShell value rule; none when the text cannot be read as one.
std::optional<std::pair<std::string, bool>> powershell_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char c = text.front();
  if (c == '"' || c == '\'') {
    // Takes the text up to the next matching quote and ignores what follows, which lets the caller
    // pass the remaining arguments of a call along with the value.
    const auto close = text.find(c, 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string value(text.substr(1, close - 1));
    // Double quotes expand `$` in PowerShell and single quotes do not, so '$x' is literal text
    // while "$x" is dynamic.
    const bool dynamic = c == '"' && value.find('$') != std::string::npos;
    return std::pair(std::move(value), dynamic);
  }
  if (c == '(') return std::pair(std::string(text), true);
  if (c == '$') {
    // "$env:" needs a plausible name character after it; text[5] is the first one past the prefix,
    // and the size check keeps that read in range.
    if (istarts_with(text, "$env:")) {
      if (text.size() == 5) return std::nullopt;
      const char n = text[5];
      const bool ok =
          (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || (n >= '0' && n <= '9') || n == '_' || n == ':';
      if (!ok) return std::nullopt;
    }
    return std::pair(std::string(text), true);
  }
  // A bare word or number is not accepted as a value.
  return std::nullopt;
}

std::optional<std::string> decode_utf16(std::string_view body, bool little_endian) {
  // UTF-16 units are two bytes each, so an odd length means damaged text. The even length also
  // makes the second read in `unit` valid.
  if (body.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(body.size());
  auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(body[i]);
    const auto b = static_cast<unsigned char>(body[i + 1]);
    return static_cast<std::uint32_t>(little_endian ? (b << 8 | a) : (a << 8 | b));
  };
  for (std::size_t i = 0; i < body.size(); i += 2) {
    const std::uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= body.size()) return std::nullopt;
      const std::uint32_t lo = unit(i + 2);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra step of 2 on `i` then skips the low half.
      text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      // A low surrogate with no high one before it rejects the whole text, as an unpaired high one
      // does.
      return std::nullopt;
    } else {
      text::append_utf8(out, u);
    }
  }
  return out;
}

// Lists candidate Documents folders without duplicates, in search order: the home folder, the
// OneDrive variables, the default OneDrive folder, then the "OneDrive - " folders. The folders
// need not exist; a profile that cannot be read is skipped later.
std::vector<fs::path> documents_folders(const ToolEnv& env) {
  std::vector<fs::path> out;
  auto add = [&](fs::path p) {
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
  add(env.home / "Documents");
  for (std::string_view var : kOneDriveVars) {
    const std::map<std::string, std::string>* maps[] = {
        &env.vars, env.windows_user_env ? &*env.windows_user_env : nullptr,
        env.windows_system_env ? &*env.windows_system_env : nullptr};
    for (const auto* map : maps) {
      if (map == nullptr) continue;
      for (const auto& [k, v] : *map) {
        // Compares names without case on every platform, and stops at the first match in each map
        // even when its value is blank.
        if (!text::ascii_iequals(k, var)) continue;
        const std::string_view t = text::trim(v);
        if (!t.empty()) add(fs::path(std::string(t)) / "Documents");
        break;
      }
    }
  }
  add(env.home / "OneDrive" / "Documents");
  std::vector<fs::path> business;
  std::error_code ec;
  // The error_code overloads keep an unreadable home directory from throwing; the loop then ends
  // with what it has found.
  for (fs::directory_iterator it(env.home, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("OneDrive - "))
      business.push_back(env.home / it->path().filename() / "Documents");
  }
  // Directory iteration has no defined order, so sorting keeps the result the same from run to
  // run.
  std::sort(business.begin(), business.end());
  for (auto& p : business) add(std::move(p));
  return out;
}

}  // namespace

void parse_shell_text(std::string_view text, const SettingSource& file, const DefinitionFn& cb) {
  for_each_line(text, [&](std::string_view line, unsigned number) {
    if (line.empty() || line.front() == '#') return;
    bool exported = false;
    if (starts_with_export(line)) {
      exported = true;
      line = ltrim_blanks(line.substr(6));
    }
    const auto eq = line.find('=');
    // A line without `=` defines nothing here, so `export NAME` alone is ignored.
    if (eq == std::string_view::npos) return;
    std::string_view name = line.substr(0, eq);
    std::string_view vt = line.substr(eq + 1);
    for (;;) {
      std::string_view rest;
      // A blank right after `=` means no value belongs to the name. With export, as in `export
      // KEY= abc`, it is reported with no value, which differs from the empty string that `KEY=`
      // gives.
      if (!vt.empty() && is_blank(vt.front())) {
        if (exported) report(cb, file, number, name, std::nullopt, false);
        return;
      }
      std::string value;
      bool dynamic = false;
      if (!vt.empty() && (vt.front() == '"' || vt.front() == '\'')) {
        const char q = vt.front();
        const auto close = vt.find(q, 1);
        // A quoted value must close on its own line; otherwise the rest of the line is dropped.
        if (close == std::string_view::npos) return;
        value = std::string(vt.substr(1, close - 1));
        dynamic = q == '"' && value.find('$') != std::string::npos;
        rest = vt.substr(close + 1);
      } else {
        const auto end = vt.find_first_of(" \t;");
        value = std::string(vt.substr(0, end));
        // Unquoted text is expanded by the shell just as double-quoted text is, so a `$` makes it
        // dynamic.
        dynamic = value.find('$') != std::string::npos;
        rest = end == std::string_view::npos ? std::string_view() : vt.substr(end);
      }
      report(cb, file, number, name, std::move(value), dynamic);
      rest = ltrim_blanks(rest);
      const auto next_eq = rest.find('=');
      // Goes on only while another assignment follows directly. `A=1 B=2; C=3` reports A and B,
      // then stops because "; C" is not an identifier.
      if (rest.empty() || next_eq == std::string_view::npos || !is_identifier(rest.substr(0, next_eq)))
        return;
      name = rest.substr(0, next_eq);
      vt = rest.substr(next_eq + 1);
    }
  });
}

void parse_powershell_text(std::string_view text, const SettingSource& file, const DefinitionFn& cb) {
  // Lower case, because it is searched in a lower-cased line, and without the opening bracket, so
  // that both [Environment] and [System.Environment] match.
  constexpr std::string_view kSetEnv = "environment]::setenvironmentvariable(";
  for_each_line(text, [&](std::string_view line, unsigned number) {
    if (line.empty() || line.front() == '#') return;
    if (starts_with_export(line)) {
      SettingSource at = file;
      at.line = number;
      VarDefinition notice;
      // The notice carries no name or value, so a callback must test bash_notice before using the
      // definition; lookup_var does so.
      notice.bash_notice = true;
      cb(at, notice);
      return;
    }
    if (istarts_with(line, "$env:")) {
      std::string_view rest = line.substr(5);
      std::size_t n = 0;
      while (n < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '_')) ++n;
      const std::string_view name = rest.substr(0, n);
      rest.remove_prefix(n);
      while (!rest.empty() && (is_blank(rest.front()) || rest.front() == '\r')) rest.remove_prefix(1);
      if (!name.empty() && !rest.empty() && rest.front() == '=') {
        // When the value cannot be read, control falls through to the SetEnvironmentVariable
        // search on the same line.
        if (auto v = powershell_value(ltrim_blanks(rest.substr(1)))) {
          report(cb, file, number, name, std::move(v->first), v->second);
          return;
        }
      }
    }
    // Lower-casing ASCII letters keeps every byte offset, so `at` also applies to the original
    // line, whose case the name and value must keep.
    const auto at = text::ascii_lower(line).find(kSetEnv);
    if (at == std::string::npos) return;
    std::string_view rest = ltrim_blanks(line.substr(at + kSetEnv.size()));
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return;
    const auto close = rest.find(rest.front(), 1);
    if (close == std::string_view::npos) return;
    const std::string_view name = rest.substr(1, close - 1);
    rest = ltrim_blanks(rest.substr(close + 1));
    if (rest.empty() || rest.front() != ',') return;
    // Only the name and the value are taken; the scope argument that may follow is not read.
    if (auto v = powershell_value(ltrim_blanks(rest.substr(1))))
      report(cb, file, number, name, std::move(v->first), v->second);
  });
}

std::optional<std::string> read_profile_text(const fs::path& path) {
  auto read = fsio::read_regular_file(path, kProfileMaxBytes);
  if (!read) return std::nullopt;
  std::string raw = std::move(*read);
  // The byte order mark has to be tested before the UTF-8 check, since the bytes FF and FE never
  // occur in valid UTF-8 and such a file would be rejected.
  if (raw.size() >= 2 && raw[0] == '\xFF' && raw[1] == '\xFE')
    return decode_utf16(std::string_view(raw).substr(2), true);
  if (raw.size() >= 2 && raw[0] == '\xFE' && raw[1] == '\xFF')
    return decode_utf16(std::string_view(raw).substr(2), false);
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  // Left in place, the mark would stick to the first line and hide a `$env:` or `#` at its start.
  if (raw.starts_with("\xEF\xBB\xBF")) raw.erase(0, 3);
  return raw;
}

void scan_relay_sources(const ToolEnv& env, const DefinitionFn& cb) {
  const bool windows = env.os == "windows";
  auto walk_map = [&](const std::map<std::string, std::string>& map, SourceKind kind, bool ci) {
    // Environment maps have no lines, so the line is 0 and the kind's text serves as the location.
    const SettingSource src{std::string(source_kind_text(kind)), 0, kind, ci};
    for (const auto& [k, v] : map) {
      VarDefinition def;
      def.name = k;
      def.value = v;
      cb(src, def);
    }
  };
  // Variable names ignore case on Windows only, so the process environment follows the OS, while
  // the two Windows maps ignore case regardless.
  walk_map(env.vars, SourceKind::ProcessEnv, windows);
  if (env.windows_user_env) walk_map(*env.windows_user_env, SourceKind::WindowsUserEnv, true);
  if (env.windows_system_env) walk_map(*env.windows_system_env, SourceKind::WindowsSystemEnv, true);

  bool zsh_first = false;
  if (const auto it = env.vars.find("SHELL"); it != env.vars.end()) {
    std::string_view shell = it->second;
    while (!shell.empty() && shell.back() == '/') shell.remove_suffix(1);
    const auto slash = shell.rfind('/');
    // Looks at the last path component, so "/usr/bin/zsh/" still counts as zsh. A SHELL that is
    // set decides alone; the macOS default applies only without it.
    zsh_first = (slash == std::string_view::npos ? shell : shell.substr(slash + 1)) == "zsh";
  } else {
    zsh_first = env.os == "macos";
  }
  for (std::string_view name : zsh_first ? kZshFirst : kShellFiles) {
    const fs::path path = env.home / name;
    const auto text = own_endpoint::read_small_text(path);
    if (!text) continue;
    parse_shell_text(*text, SettingSource{display_path(env.home, path), 0, SourceKind::ShellRc, false}, cb);
  }

  for (const fs::path& docs : documents_folders(env)) {
    for (std::string_view folder : kProfileFolders) {
      const fs::path path = docs / folder / kProfileFile;
      const auto text = read_profile_text(path);
      if (!text) continue;
      parse_powershell_text(
          *text, SettingSource{display_path(env.home, path), 0, SourceKind::PowershellProfile, windows}, cb);
    }
  }
}

std::optional<fs::path> lookup_var(const ToolEnv& env, std::string_view name) {
  bool decided = false;
  std::optional<fs::path> result;
  scan_relay_sources(env, [&](const SettingSource& src, const VarDefinition& def) {
    // The walk cannot be stopped from inside the callback, so `decided` turns the remaining calls
    // into no-ops.
    if (decided || def.bash_notice || !def.value) return;
    const std::string_view value = text::trim(*def.value);
    // A blank value does not decide, so a later source can still supply the variable.
    if (value.empty()) return;
    if (!(src.case_insensitive ? text::ascii_iequals(def.name, name) : def.name == name)) return;
    // Set before the value is interpreted: a first match that cannot be resolved gives none
    // instead of falling back to a later source.
    decided = true;
    // Home prefixes are tried before the dynamic check, because "$HOME/.codex" is itself marked
    // dynamic yet resolves to .codex under the home directory.
    for (std::string_view prefix : kHomePrefixes) {
      if (!istarts_with(value, prefix)) continue;
      std::string_view after = value.substr(prefix.size());
      // Keeps "$HOMEDIR/x" from being read as "$HOME" followed by "DIR/x".
      if (!after.empty() && after.front() != '/' && after.front() != '\\') continue;
      while (!after.empty() && (after.front() == '/' || after.front() == '\\')) after.remove_prefix(1);
      if (after.find('$') != std::string_view::npos) return;
      // The leading separators are already stripped; joining a path that starts with one would
      // replace the home directory instead of extending it.
      result = after.empty() ? env.home : env.home / std::string(after);
      return;
    }
    if (def.dynamic) return;
    result = fs::path(std::string(value));
  });
  return result;
}

// Compares whole components, so /home/ann2 is not taken to lie under /home/ann. With home
// /home/ann, /home/ann/.zshrc becomes "~/.zshrc".
std::string display_path(const fs::path& home, const fs::path& path) {
  auto h = home.begin();
  auto p = path.begin();
  for (; h != home.end() && p != path.end(); ++h, ++p) {
    if (*h != *p) break;
  }
  // A trailing separator of the home directory is an empty last component.
  if (h != home.end() && h->empty() && std::next(h) == home.end()) ++h;
  // Home components left over mean that the path lies outside the home directory, and it is then
  // shown in full. An empty home would otherwise match every path.
  if (h != home.end() || home.empty()) return text::decode_utf8_lossy(path.string());
  std::string out = "~/";
  bool first = true;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!first) out += '/';
    out += text::decode_utf8_lossy(p->string());
    first = false;
  }
  return out;
}

}  // namespace tv4::own_endpoint::sources
