/*
 * Changes single keys in a fixed table of configuration files, in two phases. prepare_edit_config
 * checks the request and the target, works the change out on a private copy and returns a
 * PreparedEdit holding old and new text, diff, hashes and file identity, without writing to the
 * target. apply_edit_config_task takes that value later, tests identity, mode and content hash
 * again because time has passed, records a restore point and its undo hash, and swaps the new text
 * in last. Refusals travel back as JSON error values in std::expected. A process-wide hook,
 * guarded by a mutex, runs while the temporary files exist.
 */
#include "agent/tools/edit_config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include "agent/contract/contract.hpp"
#include "agent/contract/error_value.hpp"
#include "agent/redact/redact.hpp"
#include "agent/tools/read_tools.hpp"
#include "blueprint/download.hpp"
#include "blueprint/snapshot.hpp"
#include "config_editor/json_patch.hpp"
#include "config_editor/patch_toml.hpp"
#include "config_editor/patch_yaml.hpp"
#include "config_editor/to_json.hpp"
#include "config_editor/toml_document.hpp"
#include "json/reader.hpp"
#include "snapshot_store/store.hpp"
#include "text/unicode_case.hpp"
#include "text/utf8.hpp"

namespace tv4::agent::tools::edit {

using agent::contract::bad_args;
using agent::contract::error_value;
using nlohmann::json;
namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kMaxChanges = 10;
constexpr std::size_t kMaxKeyChars = 128;
// Counts raw bytes, a byte order mark included.
constexpr std::size_t kMaxFileBytes = 256 * 1024;
// Taken off before the text is patched and put back afterwards, so an edit neither adds nor drops
// the mark.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kTargetChanged = "the file changed after the card was shown; read it again";
constexpr std::string_view kReadOnly = "this file is read-only; Tolvane does not change that, the user can";

// A function-local static is built on first use, so the hook can be set from another file's static
// initialiser without depending on initialisation order.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
TempFileHook& hook_slot() {
  static TempFileHook h;
  return h;
}
// Copies the hook under the lock and calls the copy after releasing it, so a hook may itself call
// set_temp_file_hook without deadlocking. Exceptions pass through; both callers turn a
// std::exception into an error value.
void run_hook(std::string_view stage) {
  TempFileHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook(stage);
}

// Splits at any one of the characters in seps and drops empty pieces: "/a//b/" with "/" gives "a"
// and "b".
std::vector<std::string> split_any(std::string_view s, std::string_view seps) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // After a trailing separator, start equals the size; substr still accepts that and yields an
  // empty piece, which ends the loop.
  while (start <= s.size()) {
    const auto at = s.find_first_of(seps, start);
    const auto piece = s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

std::string system_error_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// "~", "~/..." and "~\..." name the tool environment's home folder.
std::string expand_home(std::string_view text, const stdfs::path& home) {
  // Only a lone tilde or one followed by a separator expands; "~name/x" goes on as plain text.
  if (!text.starts_with("~") || (text.size() > 1 && text[1] != '/' && text[1] != '\\')) {
    return agent::prepare::normalize_path_text(text);
  }
  stdfs::path out = home;
  // Adding piece by piece collapses doubled separators and keeps a leading slash out of a piece,
  // since appending an absolute path would replace the home folder altogether.
  for (const auto& piece : split_any(text.substr(1), "/\\")) out /= piece;
  return agent::prepare::normalize_path_text(out.string());
}

// Matches whole trailing components, ignoring case: the entry "a/run.json" catches "/x/A/Run.json"
// but not "/x/ca/run.json".
bool never_file(std::string_view path, const std::vector<std::string>& entries) {
  std::vector<std::string> comps;
  for (auto& c : split_any(path, "/\\")) comps.push_back(text::unicode_lower(c));
  for (const auto& entry : entries) {
    std::vector<std::string> want;
    for (auto& c : split_any(entry, "/\\")) want.push_back(text::unicode_lower(c));
    // An empty entry would compare equal to the end of any path, and one longer than the path
    // would put the iterator before the start of comps.
    if (want.empty() || want.size() > comps.size()) continue;
    if (std::equal(want.begin(), want.end(), comps.end() - static_cast<std::ptrdiff_t>(want.size()))) {
      return true;
    }
  }
  return false;
}

json never_file_error(const agent::contract::EditConfigTable& table) {
  return contract::error_value(
      "file_not_editable",
      fmt::format("Tolvane never edits {}: they can run programs", fmt::join(table.never_files, " or ")));
}

json only_these_files_error(const agent::contract::EditConfigTable& table) {
  std::vector<std::string> list;
  for (const auto& r : table.files) list.push_back(r.path);
  return contract::error_value("file_not_editable",
                               fmt::format("only these files can be edited: {}", fmt::join(list, ", ")));
}

// Where a rule's file lives for this tool environment, honouring the tools'
// own folder variables.
std::string rule_location(const agent::contract::EditFileRule& rule, const own_endpoint::ToolEnv& env) {
  // Drops the leading "~/". The caller skips rules without that prefix, and a new caller has to do
  // the same.
  const std::string_view rest = std::string_view(rule.path).substr(2);
  const auto slash = rest.find('/');
  // For "~/.x/y.toml" first is ".x" and remainder is "y.toml". With no slash, as in "~/.x", first
  // is the whole name and remainder stays empty.
  const std::string first(rest.substr(0, slash));
  const std::string_view remainder =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  stdfs::path base;
  // The first folder is replaced only when both the rule's app and the folder name fit; every
  // other rule stays under the home folder.
  if (rule.app_id == "claude-code" && first == ".claude") {
    base = own_endpoint::claude_config_dir(env);
  } else if (rule.app_id == "codex-cli" && first == ".codex") {
    base = own_endpoint::codex_home(env);
  } else {
    base = env.home / first;
  }
  for (const auto& piece : split_any(remainder, "/")) base /= piece;
  return agent::prepare::normalize_path_text(base.string());
}

// A JSON null given as value still fills the optional, so it is not taken for a deletion;
// check_value then refuses it.
struct Change {
  std::string key_path;
  std::optional<json> value;  // none: delete
};

// Checks the shape of the request only; which keys and values are allowed is left to check_change.
// Request order is kept, because later steps pair changes and values by index.
std::expected<std::vector<Change>, json> read_changes(const json& input) {
  const auto it = input.find("changes");
  if (it == input.end() || !it->is_array() || it->empty() || it->size() > kMaxChanges) {
    return std::unexpected(
        contract::bad_args(fmt::format("changes: a list of 1 to {} changes", kMaxChanges)));
  }
  std::vector<Change> out;
  for (const json& c : *it) {
    if (!c.is_object()) {
      return std::unexpected(
          contract::bad_args("changes: each change is {key_path, value} or {key_path, delete: true}"));
    }
    // Refusing unknown fields means a misspelt name is reported instead of being silently ignored.
    for (const auto& [name, v] : c.items()) {
      if (name != "key_path" && name != "value" && name != "delete") {
        return std::unexpected(contract::bad_args(fmt::format("changes: unknown field {}", name)));
      }
    }
    const auto key = c.find("key_path");
    // The limit counts characters through char_count, not bytes, so a key with non-ASCII letters
    // is not cut short by its encoding.
    if (key == c.end() || !key->is_string() || key->get_ref<const std::string&>().empty() ||
        agent::redact::char_count(key->get_ref<const std::string&>()) > kMaxKeyChars) {
      return std::unexpected(
          contract::bad_args(fmt::format("key_path: a dotted key of at most {} characters", kMaxKeyChars)));
    }
    const std::string& key_path = key->get_ref<const std::string&>();
    const auto del = c.find("delete");
    // "delete": false is refused too, as it would say neither what to set nor that the key should
    // go.
    if (del != c.end() && !(del->is_boolean() && del->get<bool>())) {
      return std::unexpected(contract::bad_args("delete: only true, to remove the key"));
    }
    const auto value = c.find("value");
    // The two tests are equal when both fields are present or both are missing, so one comparison
    // covers both mistakes.
    if ((value != c.end()) == (del != c.end())) {
      return std::unexpected(
          contract::bad_args(fmt::format("{}: give exactly one of value and delete", key_path)));
    }
    // A repeated key would make the result depend on order. The list holds at most ten entries, so
    // a plain scan is enough.
    for (const auto& seen : out) {
      if (seen.key_path == key_path) {
        return std::unexpected(
            contract::bad_args(fmt::format("{}: each key may be changed once per call", key_path)));
      }
    }
    out.push_back({key_path, value != c.end() ? std::optional<json>(*value) : std::nullopt});
  }
  return out;
}

// Tries the key as written, then each leading part of it, so a pattern for a table also blocks
// what lies below it. "a/b.c" is tried as "a/b.c", "a", "a.b" and "a.b.c"; the parts are always
// joined with dots, whichever separator the key used.
bool matches_never_key(std::string_view key_path, const agent::contract::EditConfigTable& table) {
  auto hit = [&](std::string_view text) {
    const std::string t = text::unicode_lower(text);
    return std::any_of(table.never_keys.begin(), table.never_keys.end(), [&](const std::string& g) {
      return agent::tools::fs_tools::wildcard_match(text::unicode_lower(g), t);
    });
  };
  if (hit(key_path)) return true;
  const auto segments = split_any(key_path, "./");
  std::string prefix;
  for (const auto& s : segments) {
    prefix += (prefix.empty() ? "" : ".") + s;
    if (hit(prefix)) return true;
  }
  return false;
}

// Catches text copied from redacted output: three asterisks in a row anywhere, or an ellipsis
// character followed by a number in brackets, such as "…(12)".
bool looks_like_mask(const std::string& s) {
  static const RE2 mask("…\\([0-9]+\\)");
  return s.find("***") != std::string::npos || RE2::PartialMatch(s, mask);
}

// Accepts only the spelling that printing the number gives back: "7" and "-7" pass, while "007",
// "+7", "-0" and "7x" do not. out may have been written even when the result is false, so use it
// only on success.
bool canonical_decimal(const std::string& s, std::int64_t& out) {
  const char* begin = s.data();
  const char* end = s.data() + s.size();
  if (begin == end || *begin == '+') return false;
  const auto [ptr, ec] = std::from_chars(begin, end, out);
  return ec == std::errc() && ptr == end && fmt::format("{}", out) == s;
}

// The normalised value, or the expectation text.
std::expected<json, std::string> check_value(const json& v, const agent::contract::KeyRule& rule) {
  // The first constraint present decides, in the order pattern, list, integer, boolean; a rule
  // that sets two of them has the later one ignored.
  if (rule.pattern) {
    RE2 re(*rule.pattern, RE2::Quiet);
    // PartialMatch accepts a hit anywhere in the string, so a pattern that should bind the whole
    // value needs its own anchors. A pattern that does not compile refuses every value.
    if (re.ok() && v.is_string() && RE2::PartialMatch(v.get_ref<const std::string&>(), re)) return v;
    return std::unexpected(fmt::format("a string matching {}", *rule.pattern));
  }
  if (rule.enum_values) {
    if (v.is_string() && std::find(rule.enum_values->begin(), rule.enum_values->end(),
                                   v.get_ref<const std::string&>()) != rule.enum_values->end()) {
      return v;
    }
    return std::unexpected(fmt::format("one of {}", fmt::join(*rule.enum_values, ", ")));
  }
  if (rule.integer) {
    const auto [min, max] = *rule.integer;
    std::optional<std::int64_t> n;
    // is_number_integer is also true for unsigned numbers, so this line takes the signed ones and
    // the next test the unsigned ones.
    if (v.is_number_integer() && !v.is_number_unsigned()) n = v.get<std::int64_t>();
    // Without the upper limit, an unsigned value above INT64_MAX would turn negative in the cast
    // and could land inside the range.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
      n = static_cast<std::int64_t>(v.get<std::uint64_t>());
    }
    std::int64_t parsed = 0;
    if (rule.as_string && v.is_string() && canonical_decimal(v.get_ref<const std::string&>(), parsed))
      n = parsed;
    // With as_string and a range of 1 to 100, both 50 and "50" become the string "50"; without it
    // only the number 50 is accepted. A fraction such as 50.0 leaves n empty and is refused.
    if (n && *n >= min && *n <= max) return rule.as_string ? json(fmt::format("{}", *n)) : json(*n);
    return std::unexpected(fmt::format("a whole number from {} to {}", min, max));
  }
  if (rule.boolean) {
    if (v.is_boolean()) return v;
    return std::unexpected(std::string("true or false"));
  }
  // A listed key with no constraint cannot be set, though check_change still lets it be deleted.
  return std::unexpected(std::string("this key has no value rule"));
}

// True when redaction leaves the value untouched, since the user has to see exactly what will be
// written. The text is tested on its own first, then as a member under its key name, so rules that
// go by name apply as well.
bool displayable(const std::string& key_path, const json& value) {
  const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  if (agent::redact::apply_redaction_rules(text).text != text) return false;
  // The leaf is what follows the last dot or slash: "a.b/token" gives "token".
  const auto cut = key_path.find_last_of("./");
  const std::string leaf = cut == std::string::npos ? key_path : key_path.substr(cut + 1);
  json member = json::object({{leaf, value}});
  agent::redact::redact_json_value(member);
  return member == json::object({{leaf, value}});
}

// Returns the refusal, or nothing when the change may go ahead. normalised is filled only for an
// accepted value; for a deletion or a refusal it stays as passed in.
std::optional<json> check_change(const Change& c, const agent::contract::EditFileRule& rule,
                                 const agent::contract::EditConfigTable& table, json& normalised) {
  const std::string& key = c.key_path;
  const json never = contract::error_value(
      "key_never_allowed",
      fmt::format("{} is never changed by Tolvane (it could run programs or redirect traffic); give the user "
                  "the steps to change it by hand",
                  key));
  const std::string lower_key = text::unicode_lower(key);
  // Both deny checks come before the allow table, so a forbidden key stays refused even if a rule
  // lists it by mistake.
  for (const auto& s : table.never_key_substrings) {
    if (lower_key.find(text::unicode_lower(s)) != std::string::npos) return never;
  }
  if (matches_never_key(key, table)) return never;
  const auto rule_it = rule.keys.find(key);
  if (rule_it == rule.keys.end()) {
    std::vector<std::string> keys;
    for (const auto& [k, r] : rule.keys) keys.push_back(k);
    return contract::error_value("key_not_in_allow_table",
                                 fmt::format("{} cannot be changed here; this file's changeable "
                                             "keys are: {}",
                                             key, fmt::join(keys, ", ")));
  }
  // A deletion has no value to check or show, so being in the allow table is enough.
  if (!c.value) return std::nullopt;
  // Tested before check_value, because a mask would otherwise come back as a plain bad value, or
  // pass a loose pattern and overwrite the real setting.
  if (c.value->is_string() && looks_like_mask(c.value->get_ref<const std::string&>())) {
    return contract::error_value(
        "redacted_placeholder",
        fmt::format("{}: this is a redaction mask, not a real value; ask the user for the value", key));
  }
  auto checked = check_value(*c.value, rule_it->second);
  if (!checked) return contract::error_value("bad_value", fmt::format("{}: {}", key, checked.error()));
  if (!displayable(key, *checked)) {
    return contract::error_value(
        "value_not_displayable",
        fmt::format("{}: this value looks like a secret, so it cannot be shown to the user for "
                    "confirmation and is not written; give the user the steps to set it by hand",
                    key));
  }
  normalised = std::move(*checked);
  return std::nullopt;
}

json link_error() {
  return contract::error_value(
      "link_not_allowed", "this file, or a folder above it, is a link; Tolvane does not edit through links");
}

// The location itself, then each path from the home folder down to it.
bool any_link(const std::string& location, const stdfs::path& home) {
  if (agent::prepare::is_symlink(location)) return true;
  const auto loc = split_any(location, "/");
  const auto h = split_any(agent::prepare::normalize_path_text(home.string()), "/");
  // Stops when the location is not below home, or is directly in it; in the second case the test
  // above has already covered the single step.
  if (h.empty() || loc.size() <= h.size() + 1 || !std::equal(h.begin(), h.end(), loc.begin())) return false;
  std::string path;
  for (const auto& c : h) path += "/" + c;
  // For home "/home/a" and location "/home/a/x/y.json" this tests "/home/a/x", then
  // "/home/a/x/y.json".
  for (std::size_t i = h.size(); i < loc.size(); ++i) {
    path += "/" + loc[i];
    if (agent::prepare::is_symlink(path)) return true;
  }
  return false;
}

// Owns one descriptor, with -1 for none. Do not copy it: both copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Up to `limit` bytes; interrupted reads are retried.
std::expected<std::string, int> read_fd(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    // The request is capped at the room left, so the result never exceeds limit; a shorter result
    // means the end of the file was reached. Passing npos reads to the end.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// write may take only part of the bytes, so the loop drops what was accepted and goes on. On a
// failed write errno is left for the caller to report.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A private folder for the working copy; it goes with everything in it on
// every path out, exceptions included.
struct PrivateDir {
  std::string path;
  ~PrivateDir() {
    if (path.empty()) return;
    // The error_code form reports a failed removal through ec instead of throwing, as an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    stdfs::remove_all(path, ec);
  }
};

// For trouble with the machinery, such as the temporary folder or a read; cannot_patch is for
// content that cannot take the change.
json patch_failed(std::string_view why) {
  return contract::error_value("patch_failed", fmt::format("the change could not be worked out: {}", why));
}
json cannot_patch(std::string_view reason) {
  return contract::error_value("cannot_patch", fmt::format("{}; nothing was changed", reason));
}

// Writes text to a private copy, lets the editor for the format patch that file, and reads the
// result back. The target itself is not opened; resolved only lends its file name.
std::expected<std::string, json> work_out(const std::string& text, const std::string& resolved,
                                          prepare::EditFormat format, const std::vector<Change>& changes,
                                          const std::vector<json>& values) {
  PrivateDir dir;
  std::string tmpl = (stdfs::temp_directory_path() / ".tmpXXXXXX").string();
  // mkdtemp replaces the X characters inside tmpl and creates the folder for this user alone.
  // dir.path is set only after it succeeds, so the destructor never removes a folder that was not
  // made here.
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(patch_failed(system_error_text(errno)));
  dir.path = tmpl;
  std::string name = stdfs::path(resolved).filename().string();
  if (name.empty()) name = "config";
  const stdfs::path copy = stdfs::path(dir.path) / name;
  try {
    {
      // The inner block closes the copy before the editor opens it by name. O_EXCL and O_NOFOLLOW
      // make the open fail if something already sits at that name.
      Fd out{::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
      if (out.fd < 0) return std::unexpected(patch_failed(system_error_text(errno)));
      if (!write_all(out.fd, text)) return std::unexpected(patch_failed(system_error_text(errno)));
    }
    run_hook("copy_written");
    std::vector<config_editor::PatchEntry> entries;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      entries.push_back(changes[i].value ? config_editor::PatchEntry::set(changes[i].key_path, values[i])
                                         : config_editor::PatchEntry::remove(changes[i].key_path));
    }
    // A default expected<void> counts as success, so a new format needs its own case here;
    // otherwise the unpatched text would be returned as the result.
    std::expected<void, config_editor::ConfigEditorError> patched;
    const char* format_name = "JSON";
    switch (format) {
      case prepare::EditFormat::Json: patched = config_editor::patch_json(copy, entries); break;
      case prepare::EditFormat::Toml:
        format_name = "TOML";
        patched = config_editor::patch_toml(copy, entries);
        break;
      case prepare::EditFormat::Yaml:
        format_name = "YAML";
        patched = config_editor::patch_yaml(copy, entries);
        break;
    }
    // The editor's own error is dropped; a parse failure and an unsuitable shape share this
    // message.
    if (!patched) {
      return std::unexpected(cannot_patch(
          fmt::format("the file is not valid {} or does not have the shape this change needs", format_name)));
    }
    Fd in{::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (in.fd < 0) return std::unexpected(patch_failed(system_error_text(errno)));
    auto edited = read_fd(in.fd, std::string::npos);
    if (!edited) return std::unexpected(patch_failed(system_error_text(edited.error())));
    if (!agent::prepare::is_valid_utf8(*edited))
      return std::unexpected(cannot_patch("the edited file is not UTF-8"));
    return std::move(*edited);
  } catch (const std::exception& e) {
    return std::unexpected(patch_failed(e.what()));
  }
}

// A number, or a string holding one; none when neither or not finite.
std::optional<double> period_of(const json& v) {
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    std::string_view s = v.get_ref<const std::string&>();
    const auto first = s.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return std::nullopt;
    // Outer white space is trimmed, so " 20 " reads as 20; a string of nothing but white space was
    // turned away just above.
    s = s.substr(first, s.find_last_not_of(" \t\r\n\v\f") - first + 1);
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The number has to use up the whole string: "20 days" gives none.
    if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars also reads "inf" and "nan", which would upset the comparison in set_risk.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Only the order matters. Text not listed ranks 0, below the three named values, so moving from it
// to one of them counts as a rise.
int approval_rank(std::string_view v) {
  if (v == "on-request") return 1;
  if (v == "on-failure") return 2;
  if (v == "never") return 3;
  return 0;
}

// Judges the change against text, the content before the edit without its byte order mark. When
// nothing below applies, the edit stays reversible and carries no flag.
void set_risk(prepare::PreparedEdit& edit, const std::string& app_id, std::string_view text,
              const std::vector<Change>& changes, const std::vector<json>& values) {
  edit.reversible = true;
  if (app_id == "codex-cli") {
    auto doc = config_editor::toml::Document::parse(text);
    // Text that does not parse, or a sandbox mode other than full access, leaves the edit
    // unflagged.
    if (!doc) return;
    const json top = config_editor::toml_to_json(*doc);
    const auto mode = top.find("sandbox_mode");
    if (mode == top.end() || *mode != "danger-full-access") return;
    const auto policy = top.find("approval_policy");
    const std::string current =
        policy != top.end() && policy->is_string() ? policy->get<std::string>() : std::string("on-request");
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (changes[i].key_path != "approval_policy") continue;
      std::string next = "on-request";
      if (changes[i].value) {
        if (!values[i].is_string()) continue;
        next = values[i].get<std::string>();
      }
      // Going from "on-request" to "never" is 3 against 1 and is flagged; the other way round is
      // not.
      if (approval_rank(next) > approval_rank(current)) {
        edit.risk_flags = {"sandbox_danger"};
        return;
      }
    }
  } else if (app_id == "claude-code") {
    // 30 stands in when the file does not parse, the key is missing or its value is not a number.
    double current = 30;
    if (auto parsed = tv4::json::parse_jsonc(text)) {
      const json top = tv4::json::to_nlohmann(*parsed);
      if (top.is_object()) {
        if (auto it = top.find("cleanupPeriodDays"); it != top.end()) current = period_of(*it).value_or(30);
      }
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (changes[i].key_path != "cleanupPeriodDays") continue;
      // Deleting the key falls back to 30: from 60 that shortens the period and is flagged, from
      // 20 it lengthens it and is not.
      const std::optional<double> next = changes[i].value ? period_of(values[i]) : std::optional<double>(30);
      if (next && *next < current) {
        edit.risk_flags.push_back("deletes");
        // The only case in which reversible becomes false; apply_edit_config_task passes it on in
        // its result.
        edit.reversible = false;
        return;
      }
    }
  }
}

json target_changed() { return contract::error_value("target_changed", kTargetChanged); }

json write_failed(std::string_view why) {
  return contract::error_value("write_failed",
                               fmt::format("the file could not be written, so nothing changed: {}", why));
}

// Replaces `path` through a temporary file in its folder and a rename; the
// temporary file never outlives a failure.
std::expected<void, json> replace_file(const std::string& path, std::string_view bytes, mode_t mode) {
  // The temporary file has to be in the target's own folder: rename works only within one file
  // system, and there it swaps the name in one step, so a reader finds the old text or the new,
  // never half of it.
  const stdfs::path parent = stdfs::path(path).parent_path();
  if (parent.empty()) return std::unexpected(write_failed("the file has no folder"));
  std::string tmp = (parent / ".tmpXXXXXX").string();
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(write_failed(system_error_text(errno)));
  // The reason is built from errno before this body runs, so unlink cannot overwrite the error
  // being reported.
  auto fail = [&](std::string why) {
    ::unlink(tmp.c_str());
    return std::unexpected(write_failed(why));
  };
  Fd out{fd};
  if (!write_all(fd, bytes)) return fail(system_error_text(errno));
  try {
    run_hook("temp_written");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // mkostemp creates the file with mode 0600, so the old file's permission bits, the special ones
  // included, are carried over before the swap.
  if (::fchmod(fd, mode & 07777) != 0) return fail(system_error_text(errno));
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an empty or partial file.
  if (::fsync(fd) != 0) return fail(system_error_text(errno));
  // Ownership is given up before closing by hand, so the destructor does not close the same number
  // again. Closing here lets a late write error stop the rename.
  out.fd = -1;
  if (::close(fd) != 0) return fail(system_error_text(errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(system_error_text(errno));
  return {};
}

}  // namespace

// An empty hook switches the calls off, since run_hook tests it before calling.
void set_temp_file_hook(TempFileHook hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}

std::optional<std::string> file_identity(const std::string& path) {
  return agent::prepare::file_identity(path);
}

// Probes whether the file may be edited and closes it again without writing. Both phases call it,
// as permissions and links can change between them.
std::expected<void, json> open_for_write_checked(const std::string& path, mode_t st_mode) {
  // The mode bits are tested by themselves because a privileged user can open a file that has no
  // write bit, and a rename needs write access to the folder, not to the file.
  if ((st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
    return std::unexpected(contract::error_value("file_read_only", kReadOnly));
  // O_NONBLOCK keeps the open from waiting on a pipe. Without O_CREAT the 0666 has no effect, and
  // a missing file is an error.
  Fd f{::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666)};
  if (f.fd < 0) {
    if (errno == EACCES || errno == EPERM)
      return std::unexpected(contract::error_value("file_read_only", kReadOnly));
    return std::unexpected(contract::error_value(
        "write_failed", fmt::format("the file cannot be opened for writing: {}", system_error_text(errno))));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    return std::unexpected(contract::error_value("write_failed", "the file's names cannot be counted"));
  }
  // A rename gives this one name a new file, while the other names would keep the old content.
  if (st.st_nlink != 1) {
    return std::unexpected(
        contract::error_value("file_hardlinked",
                              "this file has other names (hard links); replacing it would split "
                              "them, so Tolvane does not edit it"));
  }
  return {};
}

std::expected<prepare::PreparedEdit, json> prepare_edit_config(const json& input,
                                                               const agent::prepare::PathPolicy& policy,
                                                               const own_endpoint::ToolEnv& env) {
  // The contains test must come first: operator[] on a const json is undefined for a missing key.
  if (!input.is_object() || !input.contains("path") || !input["path"].is_string()) {
    return std::unexpected(contract::bad_args("path: an absolute path is required"));
  }
  const std::string path_text = input["path"].get<std::string>();
  if (!input.contains("reason") || !input["reason"].is_string()) {
    return std::unexpected(contract::bad_args("reason: one plain sentence for the user is required"));
  }
  auto changes = read_changes(input);
  if (!changes) return std::unexpected(std::move(changes.error()));

  const auto& table = agent::contract::tool_contract().edit_config;
  const std::string normalised = expand_home(path_text, env.home);
  // Tested on the requested path here and on the rule's location further down, as the tools'
  // folder variables can make the two differ.
  if (never_file(normalised, table.never_files)) return std::unexpected(never_file_error(table));

  const agent::contract::EditFileRule* rule = nullptr;
  std::string location;
  for (const auto& r : table.files) {
    if (!r.path.starts_with("~/")) continue;
    const std::string first_form = rule_location(r, env);
    // A request may name the real location or the plain home form of the rule. Either way the work
    // goes on with the rule's own location, not with the caller's text.
    if (agent::prepare::same_path(first_form, normalised, env) ||
        agent::prepare::same_path(expand_home(r.path, env.home), normalised, env)) {
      rule = &r;
      location = first_form;
      break;
    }
  }
  if (!rule) return std::unexpected(only_these_files_error(table));
  if (never_file(location, table.never_files)) return std::unexpected(never_file_error(table));
  prepare::EditFormat format = prepare::EditFormat::Json;
  if (rule->format == "json" || rule->format == "jsonc") {
    format = prepare::EditFormat::Json;
  } else if (rule->format == "toml") {
    format = prepare::EditFormat::Toml;
  } else if (rule->format == "yaml" || rule->format == "yml") {
    format = prepare::EditFormat::Yaml;
  } else {
    // A rule with an unknown format is treated as if its file were not in the table.
    return std::unexpected(only_these_files_error(table));
  }

  // All changes are checked before the target is opened, and the first refusal rejects the whole
  // call. values[i] belongs to changes[i] and stays null for a deletion.
  std::vector<json> values(changes->size());
  for (std::size_t i = 0; i < changes->size(); ++i) {
    if (auto err = check_change((*changes)[i], *rule, table, values[i]))
      return std::unexpected(std::move(*err));
  }

  if (!agent::prepare::is_edit_location(location, policy, env))
    return std::unexpected(agent::prepare::protected_path_error());
  if (!agent::prepare::is_valid_utf8(location))
    return std::unexpected(agent::prepare::path_error(agent::prepare::PathRejection::NotFound));
  // Redacted because this form goes into messages and into the result, while edit.path keeps the
  // real one.
  const std::string display =
      agent::redact::apply_redaction_rules(agent::prepare::display_path(location, env.home.string())).text;
  auto resolved = agent::prepare::resolve_path_kind(location, policy);
  if (!resolved) {
    if (resolved.error() == agent::prepare::PathRejection::NotFound) {
      return std::unexpected(contract::error_value(
          "not_found",
          fmt::format("{} does not exist yet; edit_config changes existing files only, so tell the "
                      "user it has to be created first (running the app once usually does)",
                      display)));
    }
    return std::unexpected(agent::prepare::path_error(resolved.error()));
  }
  // The location test is repeated on the canonical path, which can differ from the one tested
  // above.
  if (resolved->access.level == 0 || !agent::prepare::is_edit_location(resolved->canonical, policy, env)) {
    return std::unexpected(agent::prepare::protected_path_error());
  }
  if (any_link(location, env.home)) return std::unexpected(link_error());

  // Type, mode and content are all taken from this one descriptor, so they describe the same file
  // even if the name is pointed elsewhere meanwhile.
  auto opened = agent::prepare::recheck_identity(*resolved, policy);
  if (!opened) return std::unexpected(agent::prepare::read_failed_error(opened.error().message));
  Fd file{*opened};
  struct stat st {};
  if (::fstat(file.fd, &st) != 0)
    return std::unexpected(agent::prepare::read_failed_error(system_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(agent::prepare::not_a_file_error());
  if (auto w = open_for_write_checked(resolved->canonical, st.st_mode); !w) return std::unexpected(w.error());
  // One byte more than allowed is requested to tell a full file from an oversized one: 262144
  // bytes pass, 262145 are refused.
  auto bytes = read_fd(file.fd, kMaxFileBytes + 1);
  if (!bytes) return std::unexpected(agent::prepare::read_failed_error(system_error_text(bytes.error())));
  if (bytes->size() > kMaxFileBytes) {
    return std::unexpected(contract::error_value("too_large", "this configuration file is over 256 KiB"));
  }
  if (!agent::prepare::is_valid_utf8(*bytes))
    return std::unexpected(contract::error_value("not_text", "this file is not UTF-8 text"));

  prepare::PreparedEdit edit;
  edit.old_text = std::move(*bytes);
  const bool bom = std::string_view(edit.old_text).starts_with(kBom);
  const std::string working = bom ? edit.old_text.substr(kBom.size()) : edit.old_text;
  if (format == prepare::EditFormat::Yaml && !agent::prepare::yaml_has_no_anchors(working)) {
    return std::unexpected(
        cannot_patch("this YAML file uses anchors or aliases, which Tolvane does not edit"));
  }
  auto edited = work_out(working, resolved->canonical, format, *changes, values);
  if (!edited) return std::unexpected(std::move(edited.error()));
  edit.new_text = bom ? std::string(kBom) + *edited : std::move(*edited);
  // Compared with the byte order mark back in place, so setting a key to the value it already has
  // ends here unless the editor altered other bytes.
  if (edit.new_text == edit.old_text) {
    return std::unexpected(contract::error_value("no_change", "the file already has these values"));
  }
  auto diff = card_diff(edit.old_text, edit.new_text);
  if (!diff) return std::unexpected(std::move(diff.error()));
  edit.diff = std::move(*diff);
  set_risk(edit, rule->app_id, working, *changes, values);
  edit.path = resolved->canonical;
  edit.display_path = display;
  edit.rule_id = rule->id;
  // Both hashes cover the complete bytes, byte order mark included, because the apply step hashes
  // the file as it lies on disk.
  edit.pre_sha256 = blueprint::sha256_hex(edit.old_text);
  edit.post_sha256 = blueprint::sha256_hex(edit.new_text);
  edit.file_id = resolved->identity;
  edit.format = format;
  return edit;
}

std::expected<json, json> apply_edit_config_task(const prepare::PreparedEdit& edit,
                                                 const stdfs::path& snapshots_db) {
  // Guards the prepared value itself: the text about to be written must still be the one hashed
  // during preparation.
  if (blueprint::sha256_hex(edit.new_text) != edit.post_sha256) return std::unexpected(target_changed());
  struct stat link_st {};
  // lstat does not follow links, so a link put in the target's place fails the regular-file test.
  if (::lstat(edit.path.c_str(), &link_st) != 0 || !S_ISREG(link_st.st_mode)) {
    return std::unexpected(target_changed());
  }
  if (file_identity(edit.path) != edit.file_id) return std::unexpected(target_changed());
  // The mode is read afresh, and replace_file gives it to the new file, so a permission change
  // made since the preparation is kept.
  struct stat st {};
  if (::stat(edit.path.c_str(), &st) != 0) return std::unexpected(target_changed());
  if (auto w = open_for_write_checked(edit.path, st.st_mode); !w) return std::unexpected(w.error());
  {
    Fd in{::open(edit.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (in.fd < 0) return std::unexpected(target_changed());
    auto now = read_fd(in.fd, std::string::npos);
    // Identity alone would miss a rewrite in place, so the content is compared with the hash from
    // the preparation too.
    if (!now || blueprint::sha256_hex(*now) != edit.pre_sha256) return std::unexpected(target_changed());
  }

  const json snapshot_failed =
      contract::error_value("snapshot_failed", "no restore point could be made, so nothing changed");
  // The store's schema and columns exist before the point is written.
  if (!snapshot_store::open(snapshots_db)) return std::unexpected(snapshot_failed);
  auto id = blueprint::create_snapshot(snapshots_db, "agent:edit_config", {stdfs::path(edit.path)});
  if (!id) return std::unexpected(snapshot_failed);
  auto point = snapshot_store::load_snapshot(snapshots_db, *id);
  // The snapshot reads the file on its own, so its hash has to match as well. This proves that the
  // restore point holds the text the user was shown, and catches a write that came after the check
  // above.
  if (!point || point->files.empty() || point->files.front().sha256_hex != edit.pre_sha256) {
    return std::unexpected(target_changed());
  }

  const json undo_unavailable =
      contract::error_value("undo_unavailable", "the undo could not be recorded, so nothing changed");
  {
    auto conn = snapshot_store::open_connection(snapshots_db);
    if (!conn) return std::unexpected(undo_unavailable);
    // Stores the hash of the new content beside the restore point, before the file is replaced, so
    // an applied edit always has its undo record.
    auto stmt = conn->prepare(
        "UPDATE snapshot_files SET post_sha256_hex = ?3 WHERE snapshot_id = ?1 AND original_path = ?2");
    // An UPDATE that matches no row still runs without error, hence the sqlite3_changes test. The
    // path is bound as lossily decoded UTF-8 and has to equal the stored original_path.
    if (!stmt || !stmt->bind_text(1, *id) || !stmt->bind_text(2, text::decode_utf8_lossy(edit.path)) ||
        !stmt->bind_text(3, edit.post_sha256) || !stmt->run() || sqlite3_changes(conn->handle()) == 0) {
      return std::unexpected(undo_unavailable);
    }
  }

  // Comes last, so every refusal above leaves the target untouched. If the replacement fails, the
  // target keeps its old text and the restore point remains in the store.
  if (auto r = replace_file(edit.path, edit.new_text, st.st_mode); !r) return std::unexpected(r.error());
  return json{{"kind", "edit_applied"},
              {"path", edit.display_path},
              {"undo_id", *id},
              {"reversible", edit.reversible}};
}

}  // namespace tv4::agent::tools::edit
