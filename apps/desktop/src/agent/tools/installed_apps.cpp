/*
 * Gathers installed applications from bundle folders and desktop entries, and shapes them into the
 * tool's JSON answer. Each scan walks one folder, reads a capped piece of each matching file,
 * looks up single keys by plain text search and falls back to the file name when no name is found.
 * The results are joined in a fixed folder order, which later decides which of two duplicates
 * survives. installed_apps_result then checks the filter, appends the detected tools, sorts,
 * removes duplicates, caps the list and redacts the whole answer last.
 */
#include "agent/tools/installed_apps.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "agent/contract/error_value.hpp"
#include "agent/redact/redact.hpp"
#include "agent/tools/program_lookup.hpp"
#include "text/unicode_case.hpp"
#include "text/utf8.hpp"

namespace tv4::agent::tools::apps {

namespace fs = std::filesystem;

namespace {

// Length of the white space at the front (forward) or back of UTF-8 text.
std::size_t space_prefix(std::string_view s) {
  int32_t i = 0;
  const auto n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t k = i;
    UChar32 c = 0;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), k, n, c);
    // Malformed bytes give a negative `c` and end the run like any visible character; `i` moves
    // only past confirmed white space.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = k;
  }
  return static_cast<std::size_t>(i);
}

// Gives an offset, not a length: "ab" followed by two blanks yields 2, which callers use as the
// new size. Text of white space alone yields 0.
std::size_t space_suffix_start(std::string_view s) {
  auto i = static_cast<int32_t>(s.size());
  while (i > 0) {
    int32_t k = i;
    UChar32 c = 0;
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, k, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = k;
  }
  return static_cast<std::size_t>(i);
}

// The first `max` characters of valid UTF-8 text.
std::string first_chars(std::string_view s, std::size_t max) { return text::cut_chars(s, max); }

// Surrogates and values above 0x10FFFF are no characters and have no valid UTF-8 form.
bool is_scalar(std::uint64_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Takes the text between & and ; and knows the five predefined XML entities and numeric
// references: "#65" and "#x41" both give A. Anything else is none, so the caller leaves it as
// written.
std::optional<std::string> entity(std::string_view name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (!name.starts_with("#")) return std::nullopt;
  name.remove_prefix(1);
  int base = 10;
  if (name.starts_with("x")) {
    name.remove_prefix(1);
    base = 16;
  }
  if (name.empty()) return std::nullopt;
  std::uint64_t cp = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), cp, base);
  // Digits must fill the whole name; "#12z" is refused instead of being read as 12.
  if (ec != std::errc{} || end != name.data() + name.size() || !is_scalar(cp)) return std::nullopt;
  std::string out;
  text::append_utf8(out, static_cast<std::uint32_t>(cp));
  return out;
}

std::string resolve_references(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto amp = raw.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, amp - i));
    const auto semi = raw.find(';', amp + 1);
    std::optional<std::string> resolved;
    // Nine characters are enough for the longest name without leading zeros, "#x10FFFF" with
    // eight, and the limit keeps a stray & from pairing with a distant semicolon.
    if (semi != std::string_view::npos && semi - amp - 1 <= 9)
      resolved = entity(raw.substr(amp + 1, semi - amp - 1));
    if (resolved) {
      out += *resolved;
      i = semi + 1;
    } else {
      // Only the & is consumed, so a real reference right behind it is still found: "a & b &lt; c"
      // becomes "a & b < c". Replaced text is not scanned again, so "&amp;lt;" ends as "&lt;".
      out += '&';
      i = amp + 1;
    }
  }
  return out;
}

// CR is dropped only at the back, where a CRLF file leaves it after the split at LF.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The string escapes of a desktop entry value; other backslashes stay for
// the argument quoting of Exec.
std::string unescape_entry_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
      continue;
    }
    switch (v[i + 1]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // Keeps the backslash, and `continue` skips the extra step below, so the next character is
      // handled by itself. An Exec text of "a\\$b" in quotes becomes "a\$b" here, and
      // exec_arguments then turns it into a$b.
      default: out += v[i]; continue;
    }
    ++i;
  }
  return out;
}

// Exec's arguments: blank-separated, double quotes group, and inside them a
// backslash escapes ", `, $ and itself. An unclosed quote gives nothing.
std::optional<std::vector<std::string>> exec_arguments(std::string_view s) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    if (i == s.size()) break;
    std::string arg;
    if (s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size() &&
            std::string_view("\"`$\\").find(s[i + 1]) != std::string_view::npos) {
          arg += s[i + 1];
          i += 2;
        } else if (s[i] == '"') {
          ++i;
          closed = true;
          break;
        } else {
          arg += s[i++];
        }
      }
      if (!closed) return std::nullopt;
    } else {
      while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') arg += s[i++];
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// At most kInfoBytes of a file, only when `accept` holds for its canonical
// path and that path is a regular file; a read error keeps what came before.
template <class Accept>
std::string read_capped(const fs::path& path, Accept&& accept) {
  // Links are resolved before `accept` is asked, so the rule judges the real file and not the name
  // of a link to it.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  const fs::path canonical(real);
  std::free(real);
  struct stat st {};
  if (!accept(canonical) || ::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  // O_NONBLOCK keeps the open from waiting if the path has meanwhile become a FIFO, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  const int fd = ::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out(kInfoBytes, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const auto n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the unused zero bytes. A result of kInfoBytes may be only the start of a file, and a
  // key beyond that point is not found.
  out.resize(got);
  return out;
}

// Calls `fn(name, path)` for each of the first kEntriesPerFolder entries read.
template <class Fn>
void for_each_entry(const fs::path& folder, Fn&& fn) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::size_t examined = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    // Counts entries whether or not the callback wants them, which bounds the work in a huge
    // folder. The order is that of readdir, so which entries fall past the limit depends on the
    // file system.
    if (examined++ == kEntriesPerFolder) break;
    fn(name, folder / name);
  }
  ::closedir(dir);
}

bool stat_is(const fs::path& path, mode_t kind) {
  struct stat st {};
  // stat follows links, so a link to a bundle folder or to an entry file counts as its target.
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

std::optional<std::string> cleaned(const std::optional<std::string>& v) {
  return v ? clean_text(*v) : std::nullopt;
}

}  // namespace

nlohmann::json to_json(const InstalledApp& app) {
  nlohmann::json out{{"name", app.name}, {"source", app.source}};
  // Unset fields are left out of the object instead of being written as null.
  if (app.version) out["version"] = *app.version;
  if (app.install_location) out["install_location"] = *app.install_location;
  if (app.publisher) out["publisher"] = *app.publisher;
  return out;
}

std::optional<std::string> clean_text(std::string_view text) {
  // Decoding comes first, because the white space helpers and the cut work on whole characters.
  // Trimming precedes the cut, so leading blanks do not use up the 200 characters.
  const std::string valid = text::decode_utf8_lossy(text);
  std::string_view s(valid);
  s.remove_prefix(space_prefix(s));
  s = s.substr(0, space_suffix_start(s));
  if (s.empty()) return std::nullopt;
  return first_chars(s, kFieldChars);
}

// A search for the literal key element, with no regard to nesting, so the first match in the text
// counts. Only white space may stand before the value: a <string> element gives its text, while
// <true/> or <string/> gives none.
std::optional<std::string> read_bundle_info(std::string_view bytes, std::string_view key) {
  if (bytes.starts_with("bplist")) return std::nullopt;
  const std::string text = text::decode_utf8_lossy(bytes);
  const std::string needle = fmt::format("<key>{}</key>", key);
  const auto at = text.find(needle);
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(at + needle.size());
  rest.remove_prefix(space_prefix(rest));
  constexpr std::string_view kOpen = "<string>";
  if (!rest.starts_with(kOpen)) return std::nullopt;
  rest.remove_prefix(kOpen.size());
  const auto end = rest.find("</string>");
  if (end == std::string_view::npos) return std::nullopt;
  return resolve_references(rest.substr(0, end));
}

std::optional<std::string> read_desktop_entry(std::string_view bytes, std::string_view key) {
  const std::string text = text::decode_utf8_lossy(bytes);
  std::string_view rest(text);
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  bool in_main_group = false;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // When there is no further newline, `nl` is npos and substr takes the rest, so a last line
    // without a line end is read too.
    std::string_view line = trim_blanks(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Each group header sets the flag anew, so keys of later groups, such as those of desktop
      // actions, are not taken for the application's own.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    // Splits at the first = only: "Exec=env A=1 foo" has the key Exec and the value "env A=1 foo".
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trim_blanks(line.substr(0, eq)) != key) continue;
    // Blanks are trimmed before the escapes are resolved, so a value that begins with \s keeps
    // that space.
    return unescape_entry_value(trim_blanks(line.substr(eq + 1)));
  }
  return std::nullopt;
}

std::optional<std::string> exec_program(std::string_view exec) {
  const auto args = exec_arguments(exec);
  if (!args || args->empty()) return std::nullopt;
  std::size_t i = 0;
  // env NAME=value … program
  if ((*args)[0] == "env" || (*args)[0].ends_with("/env")) {
    // Steps over env and its assignments: from "env A=1 foo" the index ends at foo. With nothing
    // left after them there is no program.
    i = 1;
    while (i < args->size() && (*args)[i].find('=') != std::string::npos && !(*args)[i].starts_with("-")) ++i;
    if (i == args->size()) return std::nullopt;
  }
  if ((*args)[i].empty()) return std::nullopt;
  return (*args)[i];
}

std::vector<InstalledApp> scan_app_bundles(const fs::path& folder) {
  std::vector<InstalledApp> out;
  for_each_entry(folder, [&](std::string_view name, const fs::path& path) {
    if (!agent::prepare::is_valid_utf8(name) || !name.ends_with(".app") || !stat_is(path, S_IFDIR)) return;
    // An unreadable or refused file comes back as empty text; the key lookups then find nothing
    // and the folder name is used.
    const std::string bytes = read_capped(path / "Contents" / "Info.plist", [](const fs::path& c) {
      const auto contents = c.parent_path();
      // The resolved path must still end in <name>.app/Contents/Info.plist, so a link inside one
      // bundle may lead to another bundle but not to some other file.
      return c.filename() == "Info.plist" && contents.filename() == "Contents" &&
             contents.parent_path().extension() == ".app";
    });
    InstalledApp app;
    if (auto n = cleaned(read_bundle_info(bytes, "CFBundleName"))) {
      app.name = std::move(*n);
      // Read only together with a bundle name; an app named after its folder has no version.
      app.version = cleaned(read_bundle_info(bytes, "CFBundleShortVersionString"));
    } else {
      // Drops the four characters of ".app".
      app.name = first_chars(name.substr(0, name.size() - 4), kFieldChars);
    }
    const std::string path_text = path.string();
    // This copy is for display and may be cut to 200 characters, whereas bundle_path has to be the
    // exact folder or stay unset.
    app.install_location = clean_text(path_text);
    if (agent::prepare::is_valid_utf8(path_text)) {
      std::string_view t(path_text);
      t.remove_prefix(space_prefix(t));
      t = t.substr(0, space_suffix_start(t));
      // A longer path is dropped, not cut.
      if (!t.empty() && agent::redact::char_count(t) <= kFieldChars) app.bundle_path = path;
    }
    app.source = "mac_app";
    out.push_back(std::move(app));
  });
  return out;
}

std::vector<InstalledApp> scan_desktop_entries(const fs::path& folder, std::string_view path_text) {
  std::vector<InstalledApp> out;
  for_each_entry(folder, [&](std::string_view name, const fs::path& path) {
    if (!agent::prepare::is_valid_utf8(name) || !name.ends_with(".desktop") || !stat_is(path, S_IFREG))
      return;
    const std::string bytes =
        read_capped(path, [](const fs::path& c) { return c.filename().string().ends_with(".desktop"); });
    // Links and folder entries of the menu are no applications.
    if (const auto type = cleaned(read_desktop_entry(bytes, "Type")); type && *type != "Application") return;
    InstalledApp app;
    if (auto n = cleaned(read_desktop_entry(bytes, "Name"))) {
      // An entry without Type also gets here; only a different Type is skipped above.
      app.name = std::move(*n);
      // The entry's Version is that of the file format, not of the application.
      if (auto exec = read_desktop_entry(bytes, "Exec")) {
        if (auto program = exec_program(*exec)) {
          if (program->find('/') == std::string::npos)
            program = agent::tools::diag::find_on_path(*program, path_text);
          // Only an absolute path is taken as the location. A relative one with a slash, or a bare
          // name not found, leaves it unset for the fallback to the entry's own path below.
          if (program && program->starts_with("/")) app.install_location = clean_text(*program);
        }
      }
    } else {
      app.name = first_chars(name.substr(0, name.size() - 8), kFieldChars);
    }
    if (!app.install_location) app.install_location = clean_text(path.string());
    // A desktop entry names a program, not a bundle folder: it adds no
    // program folder to the path policy.
    app.source = "desktop_entry";
    out.push_back(std::move(app));
  });
  return out;
}

std::vector<InstalledApp> list_installed_apps(std::string_view home, std::string_view path_text) {
  const fs::path h(home);
  // Order matters: the later duplicate check keeps the first of equal entries, so the shared
  // folder wins over the user's. A folder that cannot be opened adds nothing.
  auto out = scan_app_bundles("/Applications");
  for (auto& a : scan_app_bundles(h / "Applications")) out.push_back(std::move(a));
  for (auto& a : scan_desktop_entries("/usr/share/applications", path_text)) out.push_back(std::move(a));
  for (auto& a : scan_desktop_entries(h / ".local/share/applications", path_text))
    out.push_back(std::move(a));
  return out;
}

}  // namespace tv4::agent::tools::apps

namespace tv4::agent::tools {

// Takes ownership of the scan and moves its entries into the answer. An absent or null filter
// keeps everything; one that is no string or is longer than 64 characters ends in an argument
// error before any other work.
nlohmann::json installed_apps_result(std::vector<agent::tools::apps::InstalledApp> scanned,
                                     const nlohmann::json& input,
                                     const std::map<std::string, state::DetectedHostTool>* detected) {
  std::string filter;
  if (input.is_object()) {
    if (const auto it = input.find("filter"); it != input.end() && !it->is_null()) {
      if (!it->is_string() ||
          agent::redact::char_count(it->get_ref<const std::string&>()) > agent::tools::apps::kFilterChars) {
        return contract::bad_args(
            fmt::format("filter: text of at most {} characters", agent::tools::apps::kFilterChars));
      }
      filter = text::unicode_lower(it->get_ref<const std::string&>());
    }
  }
  nlohmann::json detected_ids = nlohmann::json::array();
  if (detected != nullptr) {
    for (const auto& [key, tool] : *detected) {
      if (!tool.detected) continue;
      // The id goes into its own list before name cleaning and filtering, so that list names every
      // detected tool whatever the filter is.
      detected_ids.push_back(tool.app_id);
      auto name = agent::tools::apps::clean_text(tool.app_id);
      if (!name) continue;
      agent::tools::apps::InstalledApp app{.name = std::move(*name), .source = "tolvane"};
      // The program's path is preferred; the configuration path stands in only when there is none.
      if (tool.binary_path) {
        app.install_location = agent::tools::apps::clean_text(*tool.binary_path);
      } else if (tool.config_path) {
        app.install_location = agent::tools::apps::clean_text(*tool.config_path);
      }
      scanned.push_back(std::move(app));
    }
  }
  struct Keyed {
    std::string key;
    agent::tools::apps::InstalledApp app;
  };
  std::vector<Keyed> kept;
  for (auto& a : scanned) {
    // The lower-case name serves for filtering, sorting and duplicate detection, so "Foo" and
    // "foo" count as one name.
    auto key = text::unicode_lower(a.name);
    if (filter.empty() || key.find(filter) != std::string::npos)
      kept.push_back({std::move(key), std::move(a)});
  }
  const auto less = [](const Keyed& a, const Keyed& b) {
    if (a.key != b.key) return a.key < b.key;
    // Versions compare as text, so "10.0" sorts before "9.0"; the order serves to bring equal
    // pairs together, not to rank releases.
    return a.app.version < b.app.version;  // none sorts first
  };
  // Must come before unique, which only sees neighbours, and must be stable so that scan order
  // decides between equals. Detected tools were appended last and carry no version, so a scanned
  // app of the same name without a version replaces them.
  std::stable_sort(kept.begin(), kept.end(), less);
  const auto same = [](const Keyed& a, const Keyed& b) {
    return a.key == b.key && a.app.version == b.app.version;
  };
  kept.erase(std::unique(kept.begin(), kept.end(), same), kept.end());
  // Measured after duplicates are gone and before the cut: 301 distinct apps give true and a list
  // of 300.
  const bool truncated = kept.size() > agent::tools::apps::kMaxApps;
  if (truncated) kept.resize(agent::tools::apps::kMaxApps);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& k : kept) list.push_back(agent::tools::apps::to_json(k.app));
  nlohmann::json out{{"kind", "installed_apps"},
                     {"apps", std::move(list)},
                     {"tolvane_detected", std::move(detected_ids)},
                     {"truncated", truncated}};
  // Runs on the finished object, so names, paths and the detected ids are all covered.
  agent::redact::redact_json_value(out);
  return out;
}

// Runs the scan with the home folder and PATH of the tool environment, not those of this process,
// then leaves the rest to installed_apps_result.
nlohmann::json list_installed_apps(const nlohmann::json& input, const prepare::ReadCallContext& context) {
  const auto path = context.tool_env.vars.find("PATH");
  auto scanned = agent::tools::apps::list_installed_apps(
      context.tool_env.home.string(), path == context.tool_env.vars.end() ? "" : path->second);
  return installed_apps_result(std::move(scanned), input, context.detected_tools.get());
}

}  // namespace tv4::agent::tools
