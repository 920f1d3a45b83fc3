/*
 * Reports facts about the machine and its environment variables, runs a fixed choice of
 * diagnostics, and opens a folder on the desktop. run_system_read_tool picks the function by tool
 * name and returns an empty optional for a name it does not handle. Arguments are checked against
 * limits, lists or patterns, partly taken from tool_contract(), before a program is looked up or
 * started. Programs started here go through build_command and run_with_timeout, so a limit bounds
 * them. system_info, get_env, reveal_folder and diagnostic_result redact their own results, so a
 * field added to one must go in before its redaction.
 */
#include "agent/tools/system_tools.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

#include "agent/contract/error_value.hpp"
#include "agent/redact/redact.hpp"
#include "agent/tools/command.hpp"
#include "agent/tools/net_check.hpp"
#include "agent/tools/program_lookup.hpp"
#include "agent/tools/read_tools.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace tv4::agent::tools::sys {

using nlohmann::json;

namespace {

// Tests by division before multiplying, because unsigned overflow wraps silently. For 4096 times
// 2^60 the quotient is 2^52 - 1, which is below 2^60, so the largest value is returned instead of
// a wrapped one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// Empty only when the file cannot be opened; an empty file gives an empty text.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The value of one os-release assignment: quotes removed, backslash escapes resolved.
std::string os_release_value(std::string_view raw) {
  raw = text::trim(raw);
  // The length test keeps a lone quote from serving as both the opening and the closing one.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Backslashes are escapes within double quotes only: "a\"b" gives a"b, while 'a\b' keeps its
      // backslash. One at the very end has nothing to escape and stays.
      if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
      out += raw[i];
    }
    return out;
  }
  return std::string(raw);
}

// A printed GVariant value: a quoted string unquoted, anything else as printed.
std::string gvariant_text(std::string_view raw) {
  raw = text::trim(raw);
  if (raw.size() < 2 || (raw.front() != '\'' && raw.front() != '"') || raw.back() != raw.front()) {
    return std::string(raw);
  }
  raw = raw.substr(1, raw.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Unlike in os-release values, the escape counts within either kind of quote, so 'it\'s' gives
    // it's.
    if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
    out += raw[i];
  }
  return out;
}

// Asks gsettings for the proxy settings of the desktop. The exit code is not looked at: output
// without proxy lines leads desktop_proxy to an empty result anyway.
std::optional<std::string> system_proxy(const SystemSources& sources) {
  auto cmd =
      agent::tools::exec::build_command(sources.gsettings, {"list-recursively", "org.gnome.system.proxy"});
  auto run = runtime::run_with_timeout(cmd, sources.program_limit);
  // Not started or cut at the limit: no proxy is known.
  if (!run) return std::nullopt;
  return desktop_proxy(run->stdout_text);
}

// Chosen when the program is built, so it names the architecture of this build and not a measured
// one.
std::string arch_label() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::optional<std::uint64_t> memory_total() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 for an unknown value, which the casts below would turn into an enormous
  // number.
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
}

// Changes a to z alone, so the result does not depend on the locale and other bytes stay as they
// are.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Matches the whole name, with "*" standing for any run of characters, even none. The pattern is
// cut at its stars: "AWS_*_KEY*" gives "AWS_", "_KEY" and an empty last piece. For
// "AWS_SECRET_KEY_ID" the ends fit, and "_KEY" is found at 6 in the middle part "SECRET_KEY_ID". A
// pattern without a star must equal the name.
bool pattern_matches(std::string_view pattern, std::string_view name) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t star = pattern.find('*', start);
    pieces.push_back(
        pattern.substr(start, star == std::string_view::npos ? std::string_view::npos : star - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  if (pieces.size() == 1) return name == pieces.front();
  const std::string_view first = pieces.front();
  const std::string_view last = pieces.back();
  // The length test keeps the two ends from overlapping: "AB*BA" needs four characters and must
  // not match "ABA".
  if (name.size() < first.size() + last.size() || !name.starts_with(first) || !name.ends_with(last))
    return false;
  const std::string_view middle = name.substr(first.size(), name.size() - first.size() - last.size());
  std::size_t at = 0;
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    // Taking the leftmost place leaves the most text for the pieces that follow, so no going back
    // is needed. An empty piece from "**" is found at once and moves nothing.
    const std::size_t found = middle.find(pieces[i], at);
    if (found == std::string_view::npos) return false;
    at = found + pieces[i].size();
  }
  return true;
}

// A negative code stands for a program ended by a signal, so there is no exit status to print.
std::string exit_text(std::int32_t code) {
  return code < 0 ? std::string("a signal") : fmt::format("exit status: {}", code);
}

}  // namespace

// Reads the KEY=value lines of an os-release text, a later line replacing an earlier one.
// NAME="Example" and VERSION_ID="12" give "Example 12". An empty text is fine and gives "Linux"
// without a build.
OsFacts os_facts(std::string_view text) {
  std::map<std::string, std::string, std::less<>> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text::trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    values[std::string(line.substr(0, eq))] = os_release_value(line.substr(eq + 1));
  }
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    const auto it = values.find(key);
    // A blank value counts as missing, so that NAME="" still falls back to "Linux".
    if (it == values.end() || text::is_blank(it->second)) return std::nullopt;
    return it->second;
  };
  OsFacts facts;
  facts.os = value("NAME").value_or("Linux");
  if (auto version = value("VERSION_ID")) facts.os += " " + *version;
  facts.build = value("BUILD_ID");
  return facts;
}

json fixed_drives(const std::vector<std::string>& roots) {
  json drives = json::array();
  for (const auto& root : roots) {
    // c_str() ends at the first NUL, so statvfs would be asked about a shorter path than the one
    // reported.
    if (root.find('\0') != std::string::npos) continue;
    struct statvfs st {};
    if (::statvfs(root.c_str(), &st) != 0) continue;
    const std::uint64_t total = saturating_mul(st.f_blocks, st.f_frsize);
    // Pseudo file systems such as proc report no blocks and are left out.
    if (total == 0) continue;
    // f_bavail is the space open to ordinary processes; it can be smaller than all free blocks,
    // some of which may be reserved.
    drives.push_back(
        {{"root", root}, {"total_bytes", total}, {"free_bytes", saturating_mul(st.f_bavail, st.f_frsize)}});
  }
  return drives;
}

std::string mask_proxy_part(std::string_view part) {
  const std::size_t eq = part.find('=');
  if (eq != std::string_view::npos && eq > 0) {
    const std::string_view label = part.substr(0, eq);
    const bool alnum = std::all_of(label.begin(), label.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    if (alnum) return std::string(label) + "=" + agent::redact::redact_text(part.substr(eq + 1)).text;
  }
  return agent::redact::redact_text(part).text;
}

// Turns the gsettings listing into one line of settings. Mode 'manual' with the http host 'proxy'
// and port 8080 gives "http=proxy:8080"; mode 'auto' gives "pac=" and the URL. Any other mode, or
// one without a host or URL, gives an empty result.
std::optional<std::string> desktop_proxy(std::string_view listing) {
  // "schema key value" per line; a later line replaces an earlier one.
  std::map<std::string, std::string, std::less<>> values;
  std::size_t start = 0;
  while (start < listing.size()) {
    std::size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    const std::string_view line = text::trim(listing.substr(start, end - start));
    start = end + 1;
    const std::size_t s1 = line.find(' ');
    if (s1 == std::string_view::npos) continue;
    const std::size_t s2 = line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos) continue;
    // The key is the schema and key joined by a dot, which is how the lookups below spell it. The
    // value is all that follows the second space, so it may contain spaces.
    values[std::string(line.substr(0, s1)) + "." + std::string(line.substr(s1 + 1, s2 - s1 - 1))] =
        gvariant_text(line.substr(s2 + 1));
  }
  auto value = [&](std::string_view key) -> std::string {
    const auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  const std::string mode = value("org.gnome.system.proxy.mode");
  std::vector<std::string> entries;
  if (mode == "manual") {
    for (const auto* label : {"http", "https", "socks"}) {
      const std::string schema = std::string("org.gnome.system.proxy.") + label;
      const std::string host = value(schema + ".host");
      if (host.empty()) continue;
      std::string entry = std::string(label) + "=" + host;
      const std::string port = value(schema + ".port");
      // Port 0 is treated as not set and is left off the entry.
      if (!port.empty() && port != "0") entry += ":" + port;
      entries.push_back(std::move(entry));
    }
  } else if (mode == "auto") {
    const std::string url = value("org.gnome.system.proxy.autoconfig-url");
    if (!url.empty()) entries.push_back(fmt::format("pac={}", url));
  }
  if (entries.empty()) return std::nullopt;
  // Entries are split again at every ";", so a ";" inside a value is masked on its own.
  std::string joined;
  for (const auto& e : entries) joined += (joined.empty() ? "" : ";") + e;
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t semi = joined.find(';', from);
    out += mask_proxy_part(
        std::string_view(joined).substr(from, semi == std::string::npos ? std::string::npos : semi - from));
    if (semi == std::string::npos) break;
    out += ';';
    from = semi + 1;
  }
  return out;
}

// With `fold_case` both sides are put in upper case, so patterns may be written in either.
bool matches_env_pattern(const std::vector<std::string>& patterns, std::string_view name, bool fold_case) {
  const std::string n = fold_case ? ascii_upper(name) : std::string(name);
  for (const auto& p : patterns) {
    if (pattern_matches(fold_case ? ascii_upper(p) : p, n)) return true;
  }
  return false;
}

// Both lists must agree, and deny wins. Off Windows the allow list respects case, but deny ignores
// it on all systems: with "*TOKEN*" denied, "my_token" is refused as well.
bool env_name_allowed(const agent::contract::GetEnvTable& table, bool windows, std::string_view name) {
  return matches_env_pattern(table.allow, name, windows) && !matches_env_pattern(table.deny, name, true);
}

// Where case does not count the map's own search cannot be used, so the entries are scanned and
// the first in map order wins.
std::optional<std::string> lookup_env(bool windows, const std::map<std::string, std::string>& vars,
                                      std::string_view name) {
  if (!windows) {
    const auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }
  for (const auto& [k, v] : vars) {
    if (text::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

json system_info(const agent::prepare::ReadCallContext& context, const SystemSources& sources) {
  std::string release;
  for (const auto& path : sources.os_release) {
    if (auto text = read_whole(path)) {
      // The first file that opens ends the search, even when it is not valid UTF-8; it then counts
      // as empty and os_facts falls back to its default.
      release = text::is_valid_utf8(*text) ? std::move(*text) : std::string();
      break;
    }
  }
  // The macOS system version list is not read here: os-release is Linux's own record.
  const OsFacts facts = os_facts(release);
  const auto memory = memory_total();
  const auto proxy = system_proxy(sources);
  std::optional<std::string> shell;
  if (const auto it = context.tool_env.vars.find("SHELL"); it != context.tool_env.vars.end()) {
    const std::string_view t = text::trim(it->second);
    if (!t.empty()) shell = std::string(t);
  }
  // Facts that could not be found out are null, except "os_build", which is left out.
  json out{{"kind", "system_info"},
           {"os", facts.os},
           {"arch", arch_label()},
           {"drives", fixed_drives(sources.drive_roots)},
           {"memory_total_bytes", memory ? json(*memory) : json(nullptr)},
           {"system_proxy", proxy ? json(*proxy) : json(nullptr)},
           {"default_terminal", shell ? json(*shell) : json(nullptr)}};
  if (facts.build) out["os_build"] = *facts.build;
  agent::redact::redact_json_value(out);
  return out;
}

// Builds the PATH list and the variable values separately. Without `names` the allowed variables
// are reported. With `names` each requested one except PATH gets an answer: its value if allowed,
// its length if not, null if it is not set. An empty array asks for no variables.
json get_env(const json& input, const agent::prepare::ReadCallContext& context) {
  constexpr std::size_t kMaxNames = 20;
  constexpr std::size_t kMaxNameChars = 64;
  const auto& env = context.tool_env;
  // Follows the system named in the tool environment, not the one this program was built for.
  const bool windows = env.os == "windows";
  const auto& table = agent::contract::tool_contract().get_env;

  std::optional<std::vector<std::string>> names;
  const json* given = input.is_object() && input.contains("names") ? &input["names"] : nullptr;
  if (given && !given->is_null()) {
    bool ok = given->is_array() && given->size() <= kMaxNames;
    if (ok) {
      names.emplace();
      for (const auto& item : *given) {
        // One bad item fails the whole call; names are not dropped one by one.
        if (!item.is_string() ||
            agent::redact::char_count(item.get_ref<const std::string&>()) > kMaxNameChars) {
          ok = false;
          break;
        }
        names->push_back(item.get<std::string>());
      }
    }
    if (!ok) {
      return agent::contract::bad_args(
          fmt::format("names: up to {} variable names of up to {} characters", kMaxNames, kMaxNameChars));
    }
  }

  // The PATH entry itself, so the default selection can leave exactly it out.
  std::optional<std::string> path_name;
  std::optional<std::string> path_value;
  for (const auto& [k, v] : env.vars) {
    if (windows ? text::ascii_iequals(k, "PATH") : k == "PATH") {
      path_name = k;
      path_value = v;
      break;
    }
  }
  json path = json::array();
  if (path_value) {
    std::size_t start = 0;
    for (;;) {
      // A PATH that is set gives at least one piece, even when it is empty; one that is not set
      // leaves the list empty.
      const std::size_t sep = path_value->find(':', start);
      const std::string piece =
          path_value->substr(start, sep == std::string::npos ? std::string::npos : sep - start);
      // Stays null when the syntax check objects to the piece, so null means it was not looked at,
      // while false means stat failed or it is no folder.
      json exists = nullptr;
      if (!agent::prepare::check_path_syntax(piece)) {
        struct stat st {};
        exists = ::stat(piece.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      }
      path.push_back({{"dir", text::decode_utf8_lossy(piece)}, {"exists", exists}});
      if (sep == std::string::npos) break;
      start = sep + 1;
    }
  }
  agent::redact::redact_json_value(path);

  std::vector<std::pair<std::string, std::optional<std::string>>> selection;
  if (names) {
    for (const auto& n : *names) {
      // PATH has its own list in the result and is not repeated among the variables, even when
      // asked for.
      if (windows ? text::ascii_iequals(n, "PATH") : n == "PATH") continue;
      selection.emplace_back(n, lookup_env(windows, env.vars, n));
    }
  } else {
    for (const auto& [k, v] : env.vars) {
      if (path_name && k == *path_name) continue;
      if (env_name_allowed(table, windows, k)) selection.emplace_back(k, v);
    }
  }

  json shown = json::object();
  json vars = json::object();
  for (const auto& [name, value] : selection) {
    if (!value) {
      // The name comes from the request and may itself hold something to mask, so it is redacted
      // as well.
      vars[agent::redact::apply_redaction_rules(name).text] = nullptr;
    } else if (env_name_allowed(table, windows, name)) {
      shown[name] = matches_env_pattern(table.redact_values, name, true)
                        ? agent::redact::redact_text(*value).text
                        : *value;
    } else {
      // Tells that the variable exists and how long it is without showing it: a value of 12
      // characters gives "set (len 12)".
      vars[agent::redact::apply_redaction_rules(name).text] =
          fmt::format("set (len {})", agent::redact::char_count(*value));
    }
  }
  // The finished object gets no redaction of its own, so the values are redacted here and the path
  // list above. Names with null or a length are added to `vars` directly and were masked when they
  // were added.
  agent::redact::redact_json_value(shown);
  for (auto it = shown.begin(); it != shown.end(); ++it) vars[it.key()] = it.value();
  return json{{"kind", "env"}, {"path", std::move(path)}, {"vars", std::move(vars)}, {"truncated", false}};
}

// Checks the folder in two steps, by resolving it and then by rechecking its identity just before
// xdg-open is started. The descriptor from the recheck is not needed for the launch and is closed.
json reveal_folder(const json& input, const agent::prepare::ReadCallContext& context,
                   const SystemSources& sources) {
  auto path = agent::prepare::path_arg(input);
  if (auto* err = std::get_if<json>(&path)) return *err;
  auto folder = resolve_reveal_folder(std::get<std::string>(path), context.policy);
  if (auto* err = std::get_if<json>(&folder)) return *err;
  const auto& resolved = std::get<agent::prepare::ResolvedPath>(folder);
  auto fd = agent::prepare::recheck_identity(resolved, context.policy);
  if (!fd) return agent::prepare::read_failed_error(fd.error().message);
  ::close(*fd);
  // xdg-open shows the folder itself; only a checked folder is ever passed.
  auto cmd = agent::tools::exec::build_command(sources.xdg_open, {resolved.canonical});
  auto run = runtime::run_with_timeout(cmd, sources.program_limit);
  if (!run) {
    const auto& e = run.error();
    if (e.kind() == runtime::RuntimeError::Kind::TimedOut) {
      return agent::contract::error_value(
          "launch_failed", fmt::format("xdg-open did not finish within {} seconds and was stopped",
                                       (sources.program_limit.count() + 999) / 1000));
    }
    // The message of the underlying I/O error is preferred, as it names the system's own reason.
    return agent::contract::error_value("launch_failed",
                                        e.io_error() ? e.io_error()->message() : e.message());
  }
  if (run->exit_code != 0) {
    return agent::contract::error_value("launch_failed",
                                        fmt::format("xdg-open exited with {}", exit_text(run->exit_code)));
  }
  // A file name need not be valid UTF-8, but JSON text must be.
  json out{{"kind", "revealed"}, {"path", text::decode_utf8_lossy(resolved.canonical)}};
  agent::redact::redact_json_value(out);
  return out;
}

}  // namespace tv4::agent::tools::sys

namespace tv4::agent::tools::diag {

using nlohmann::json;

namespace {

// Only the wording of the refusal. The rule itself lies in the contract's pattern and in
// is_reserved_device_name, so a change there needs a change here.
constexpr std::string_view kProgramNameRule =
    "target: a program name of 1 to 40 letters, digits, '.', '_' or '-', not a device name";

// The pattern is compiled once, at the first call. If it does not compile, all targets are
// refused. PartialMatch also accepts a match inside the text, so the pattern has to bring its own
// anchors.
bool which_target_ok(const std::string& target) {
  static const RE2 pattern(agent::contract::tool_contract().diagnostics.which_target_pattern, RE2::Quiet);
  return pattern.ok() && RE2::PartialMatch(target, pattern);
}

// The stricter test for keys handed to a batch file, whose command interpreter gives characters
// such as "%" and "&" a meaning of their own.
bool plain_key(std::string_view key) {
  if (key.empty() || key.size() > 40) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

// One TCP connection attempt bounded by `limit`; closed again at once.
bool try_connect(const sockaddr* addr, socklen_t len, std::chrono::milliseconds limit) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and poll can apply the limit.
  const int fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, addr, len) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // Anything but 1 is a timeout or a poll error and counts as no connection.
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t elen = sizeof err;
      // A socket also becomes ready when the attempt has failed, so the outcome has to be read
      // from SO_ERROR.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Finds the program, runs it and shapes its output. `key` becomes the last argument and also
// switches on redaction line by line; `target` is only reported back. A program that runs and
// fails is still a diagnostic with its exit code. Error objects are for one not found, a key
// refused for a batch file, or a run that failed otherwise than by timeout.
json run_command(std::string_view check, const std::string& program, std::vector<std::string> args,
                 const std::optional<std::string>& key, const std::optional<std::string>& target,
                 const agent::prepare::ReadCallContext& context, std::chrono::milliseconds limit) {
  const auto located = locate_program(context.tool_env, program);
  if (!located)
    return agent::contract::error_value("not_found", fmt::format("{} was not found on PATH", program));
  if (key && agent::tools::templates::is_batch_file(*located) && !plain_key(*key)) {
    return agent::contract::bad_args("target: not passed to a batch file");
  }
  if (key) args.push_back(*key);
  const auto cmd = agent::tools::exec::build_command(*located, args);
  auto run = runtime::run_with_timeout(cmd, limit);
  const bool per_line = key.has_value();
  if (run) {
    return diagnostic_result(
        check, target, run->exit_code,
        agent::tools::templates::join_output(run->stdout_text, run->stderr_text, per_line), false);
  }
  const auto& e = run.error();
  if (e.kind() == runtime::RuntimeError::Kind::TimedOut) {
    // What was printed before the limit is kept; the exit code is null because the program did not
    // end by itself.
    return diagnostic_result(check, target, std::nullopt,
                             agent::tools::templates::join_output(e.stdout_text(), e.stderr_text(), per_line),
                             true);
  }
  return agent::contract::error_value("run_failed", agent::redact::apply_redaction_rules(e.message()).text);
}

}  // namespace

// Accepts an exact match from the list and otherwise returns an error naming the choices. A
// missing target is an error too.
std::variant<std::string, json> require_listed(const std::optional<std::string>& target,
                                               const std::vector<std::string>& list,
                                               std::string_view description) {
  if (target && std::find(list.begin(), list.end(), *target) != list.end()) return *target;
  return agent::contract::bad_args(fmt::format("target: {}, one of {}", description, fmt::join(list, ", ")));
}

std::optional<std::string> locate_program(const own_endpoint::ToolEnv& env, std::string_view name) {
  // Without a PATH value an empty text is searched.
  return find_on_path(name, agent::prepare::env_path_value(env).value_or(""));
}

// The common shape of the diagnostics that report output. An empty `exit_code` becomes null, and
// "target" appears only when one was given. The redaction covers the target as well as the output.
json diagnostic_result(std::string_view check, const std::optional<std::string>& target,
                       std::optional<std::int32_t> exit_code, std::string output, bool timed_out) {
  json out{{"kind", "diagnostic"},
           {"check", check},
           {"exit_code", exit_code ? json(*exit_code) : json(nullptr)},
           {"output", std::move(output)},
           {"truncated", false},
           {"timed_out", timed_out}};
  if (target) out["target"] = *target;
  agent::redact::redact_json_value(out);
  return out;
}

// Tells whether something accepts TCP connections on this port of the local machine. It connects
// as a client and does not bind the port.
json port_status(const std::optional<std::string>& target) {
  const auto bad = [] { return agent::contract::bad_args("target: a port number from 1 to 65535"); };
  if (!target || target->empty() ||
      !std::all_of(target->begin(), target->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return bad();
  }
  unsigned long port = 0;
  // Holds the number at 65536 once it gets there, so a long row of digits cannot wrap into the
  // valid range: "70000" goes 7, 70, 700, 7000, 65536 and is refused. Leading zeros do no harm, as
  // "0080" gives 80.
  for (const char c : *target) port = std::min(port * 10 + static_cast<unsigned long>(c - '0'), 65536UL);
  if (port < 1 || port > 65535) return bad();
  constexpr std::chrono::milliseconds kAttempt{500};
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(static_cast<std::uint16_t>(port));
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  v6.sin6_addr = in6addr_loopback;
  // IPv6 is tried only if IPv4 did not connect, so the check takes up to about one second. "free"
  // means that neither loopback address accepted in time.
  const bool listening = try_connect(reinterpret_cast<const sockaddr*>(&v4), sizeof v4, kAttempt) ||
                         try_connect(reinterpret_cast<const sockaddr*>(&v6), sizeof v6, kAttempt);
  return json{{"kind", "diagnostic"},
              {"check", "port_status"},
              {"port", port},
              {"state", listening ? "listening" : "free"}};
}

// Checks the name against the contract's list, reads the optional target and hands over to the
// matching branch. The branches apply their own rules to the target before a program is run with
// it.
json run_diagnostic(const json& input, const agent::prepare::ReadCallContext& context,
                    std::chrono::milliseconds limit) {
  const auto& table = agent::contract::tool_contract().diagnostics;
  const json* check_v = input.is_object() && input.contains("check") ? &input["check"] : nullptr;
  if (!check_v || !check_v->is_string() ||
      std::find(table.checks.begin(), table.checks.end(), check_v->get_ref<const std::string&>()) ==
          table.checks.end()) {
    return agent::contract::bad_args(fmt::format("check: one of {}", fmt::join(table.checks, ", ")));
  }
  const std::string check = check_v->get<std::string>();
  std::optional<std::string> target;
  // The test above has shown that `input` is an object, so it can be indexed by key here.
  if (input.contains("target") && !input["target"].is_null()) {
    if (!input["target"].is_string()) return agent::contract::bad_args("target: a string");
    target = input["target"].get<std::string>();
  }
  // Answered by the PATH search alone; no program is started. The exit codes imitate the command:
  // 0 with the path, or 1 with no output, so a program not found is a result and not an error.
  if (check == "which") {
    if (!target || !which_target_ok(*target) || is_reserved_device_name(*target)) {
      return agent::contract::bad_args(kProgramNameRule);
    }
    if (auto found = locate_program(context.tool_env, *target)) {
      return diagnostic_result(check, target, 0, text::decode_utf8_lossy(*found), false);
    }
    return diagnostic_result(check, target, 1, "", false);
  }
  if (check == "port_status") return port_status(target);
  if (check == "version") {
    auto tool = require_listed(target, table.version_tools, "a known tool");
    if (auto* err = std::get_if<json>(&tool)) return *err;
    // The tool is the program itself here, so there is no key and its output is not redacted line
    // by line.
    return run_command(check, std::get<std::string>(tool), {"--version"}, std::nullopt, target, context,
                       limit);
  }
  if (check == "npm_config_get") {
    auto key = require_listed(target, table.npm_config_keys, "an npm config key");
    if (auto* err = std::get_if<json>(&key)) return *err;
    return run_command(check, "npm", {"config", "get"}, std::get<std::string>(key), target, context, limit);
  }
  if (check == "npm_ls_global") {
    // Takes no target; one that was sent is neither used nor reported.
    return run_command(check, "npm", {"ls", "-g", "--depth=0"}, std::nullopt, std::nullopt, context, limit);
  }
  if (check == "git_config_get") {
    auto key = require_listed(target, table.git_config_keys, "a git config key");
    if (auto* err = std::get_if<json>(&key)) return *err;
    return run_command(check, "git", {"config", "--get"}, std::get<std::string>(key), target, context, limit);
  }
  // Reached when the contract lists a check that has no branch above; a new check needs both.
  return agent::contract::bad_args("check: not supported by this version");
}

}  // namespace tv4::agent::tools::diag

namespace tv4::agent::tools {

// An empty optional means the name belongs to none of these tools, and execute_read_tool then goes
// on with its own. Errors come back as a filled optional, so they are not mistaken for an unknown
// name.
std::optional<nlohmann::json> run_system_read_tool(std::string_view name, const nlohmann::json& input,
                                                   const prepare::ReadCallContext& context) {
  if (name == "system_info") return agent::tools::sys::system_info(context);
  if (name == "get_env") return agent::tools::sys::get_env(input, context);
  if (name == "run_diagnostic") return agent::tools::diag::run_diagnostic(input, context);
  if (name == "reveal_folder") return agent::tools::sys::reveal_folder(input, context);
  if (name == "net_check") return agent::tools::net::run_net_check(input, context);
  return std::nullopt;
}

}  // namespace tv4::agent::tools
