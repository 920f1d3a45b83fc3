/*
 * Lists folders and searches for files by name on behalf of the agent, and routes a read tool call
 * to the function that answers it. execute_read_tool looks the name up, tries the system tools
 * first, then the tools it knows itself, and passes the outcome through fit_result. list_dir and
 * find_files check their arguments, resolve folders through the path policy, walk them with
 * readdir and redact the finished JSON. The access level steers both: 0 is protected, 2 is
 * personal. At the deadline in the context they stop and set a flag instead of returning an error,
 * so a partial answer is a normal result.
 */
#include "agent/tools/read_tools.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <map>
#include <set>

#include "agent/confirm/decisions.hpp"
#include "agent/contract/error_value.hpp"
#include "agent/driver/outcome.hpp"
#include "agent/redact/fit.hpp"
#include "agent/redact/redact.hpp"
#include "agent/tools/installed_apps.hpp"
#include "agent/tools/system_tools.hpp"
#include "agent/tools/text_reader.hpp"
#include "agent/tools/tool_config.hpp"
#include "text/text.hpp"

namespace tv4::agent::tools::fs_tools {

namespace {

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// ICU's root lower-casing leaves ASCII text as ASCII: only A to Z change.
using text::ascii_lower;

// Lower-cases and splits into code points, so that "?" in a pattern stands for one whole character
// and not for one byte of it. The ASCII branch gives the same result as ICU without building a
// UnicodeString.
std::u32string to_u32(std::string_view s) {
  if (is_ascii(s)) {
    std::u32string out(s.size(), U'\0');
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<char32_t>(ascii_lower(s[i]));
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::u32string out;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    // A code point outside the basic plane takes two UTF-16 units, so the step is 1 or 2; a fixed
    // step of 1 would read the second half as a character of its own.
    i += U16_LENGTH(c);
  }
  return out;
}

// The same folding as to_u32, but kept as UTF-8 for sort keys and path keys.
std::string lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Seconds since the epoch as UTC text: 0 gives "1970-01-01T00:00:00Z". That is 20 characters, well
// within the buffer for four-digit years.
std::string utc_text(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Adds a slash only where the folder does not end in one, so "/" and "etc" give "/etc" and "/usr"
// and "lib" give "/usr/lib".
std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.ends_with("/")) out += '/';
  out += name;
  return out;
}

// A matched entry held back until its folder has been read, so the batch can be sorted before it
// becomes JSON. `type` is an index into kTypes in list_dir_entries: 0 other, 1 dir, 2 link, 3
// file. `st` is empty when lstat failed.
struct Kept {
  std::string name;
  unsigned char type;
  agent::prepare::ResolvedPath resolved;
  std::optional<struct stat> st;  // the entry itself, links not followed
};

// Each name is lower-cased once, not at every comparison.
template <class T>
void sort_by_name(std::vector<T>& v) {
  // Sorts pairs of folded name and old position, then moves the elements over in that order. Each
  // position occurs once, so no element is moved from twice. Names that fold to the same text,
  // such as "Readme" and "README", keep the order they had.
  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) keys.emplace_back(lower(v[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<T> sorted;
  sorted.reserve(v.size());
  for (const auto& [key, i] : keys) sorted.push_back(std::move(v[i]));
  v = std::move(sorted);
}

// `p` is the pattern through to_u32 already.
bool wildcard_match_u32(const std::u32string& p, std::string_view text) {
  // Walks both texts and, on a mismatch, goes back to the latest "*" and lets it take one more
  // character. With "*ab" on "aab", the first "a" matches, the second fails against "b", the star
  // then takes one "a", and "ab" matches the rest. Going back to the latest star is enough,
  // because an earlier star taking more could only leave less text for what follows.
  const auto t = to_u32(text);
  std::size_t ti = 0, pi = 0;
  std::optional<std::size_t> star;
  std::size_t back = 0;
  while (ti < t.size()) {
    // Tested before the literal comparison, so a "*" in the pattern is a wildcard even when the
    // text has a "*" at that place.
    if (pi < p.size() && p[pi] == U'*') {
      star = pi + 1;
      back = ti;
      ++pi;
    } else if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (star) {
      ti = ++back;
      pi = *star;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // The text is used up here, so what is left of the pattern may only be stars, which match
  // nothing as well: "a*" matches "a", "a?" does not.
  return pi == p.size();
}

}  // namespace

// Folds the pattern again at each call. list_dir_entries folds it once and calls
// wildcard_match_u32 directly.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  return wildcard_match_u32(to_u32(pattern), text);
}

bool deadline_passed(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::steady_clock::now() >= deadline;
}

std::string normalize_path_key(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  std::string s(text);
  std::replace(s.begin(), s.end(), '/', '\\');
  return lower(s);
}

// Appends the matching entries of one folder to `state` and returns its subfolders, including
// those whose names do not match, so that a listing of depth 2 can look inside them. `cap` bounds
// the matches of this call, not the total in `state`. The caller has to resolve and check the
// folder first. A folder that cannot be opened adds nothing and sets no flag.
std::vector<SubfolderItem> list_dir_entries(const agent::prepare::ResolvedPath& folder,
                                            std::string_view prefix,
                                            const std::optional<std::string>& pattern, std::size_t cap,
                                            const agent::prepare::ReadCallContext& context,
                                            ListingState& state) {
  std::vector<SubfolderItem> subs;
  DIR* dir = ::opendir(folder.canonical.c_str());
  if (dir == nullptr) return subs;
  std::vector<Kept> kept;
  const std::optional<std::u32string> pat = pattern ? std::optional(to_u32(*pattern)) : std::nullopt;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (deadline_passed(context.deadline)) {
      state.truncated = true;
      break;
    }
    // The name ends up in JSON, and nlohmann's dump throws on invalid UTF-8 by default.
    if (!agent::prepare::is_valid_utf8(name)) continue;
    const bool matched = !pat || wildcard_match_u32(*pat, name);
    // Checked when a further match turns up, so a folder with exactly `cap` matches is not
    // reported as truncated. With a cap of 200, the 201st match sets the flag and ends the
    // reading, and subfolders not yet read are then missing from the result too.
    if (matched && kept.size() >= cap) {
      state.truncated = true;
      break;
    }
    // An entry left out needs only its type, which the folder itself tells
    // (without following links, as lstat) on most file systems.
    if (!matched && e->d_type != DT_UNKNOWN) {
      // A link to a folder has the type DT_LNK and is therefore not descended into; the lstat path
      // below decides the same way.
      if (e->d_type == DT_DIR) subs.push_back({std::string(name), join(folder.canonical, name)});
      continue;
    }
    const std::string child = join(folder.canonical, name);
    struct stat st {};
    const bool have_type = ::lstat(child.c_str(), &st) == 0;
    const bool is_dir = have_type && S_ISDIR(st.st_mode);
    if (matched) {
      auto r = agent::prepare::resolve_path_kind(child, context.policy);
      // An entry the policy cannot resolve is dropped whole: it is neither listed nor returned as
      // a subfolder.
      if (!r) continue;
      const unsigned char type = !have_type            ? 0
                                 : S_ISDIR(st.st_mode) ? 1
                                 : S_ISLNK(st.st_mode) ? 2
                                 : S_ISREG(st.st_mode) ? 3
                                                       : 0;
      kept.push_back({std::string(name), type, std::move(*r), have_type ? std::optional(st) : std::nullopt});
    }
    if (is_dir) subs.push_back({std::string(name), child});
  }
  ::closedir(dir);
  // readdir gives no useful order, so sorting makes the output stable. It is done per folder:
  // entries from earlier calls stay in front in `state`, and sorted subfolders make the second
  // level come out in order.
  sort_by_name(kept);
  sort_by_name(subs);
  // Set only when something from the personal folder is really listed; it is not cleared by later
  // calls on the same state.
  if (!kept.empty() && folder.access.level == 2) state.personal = true;
  static constexpr const char* kTypes[] = {"other", "dir", "link", "file"};
  for (const auto& k : kept) {
    nlohmann::json entry{{"name", std::string(prefix) + k.name}, {"type", kTypes[k.type]}};
    // A protected entry shows its name and type but neither size nor time.
    if (k.resolved.access.level == 0) {
      entry["protected"] = true;
    } else if (k.st) {
      // The values come from lstat, so for a link the time is its own and not the target's; size
      // is given for regular files alone.
      if (S_ISREG(k.st->st_mode)) entry["size"] = static_cast<std::uint64_t>(k.st->st_size);
      entry["modified"] = utc_text(k.st->st_mtim.tv_sec);
    }
    state.entries.push_back(std::move(entry));
  }
  return subs;
}

}  // namespace tv4::agent::tools::fs_tools

namespace tv4::agent::tools::sys {

// Turns a path argument into a checked folder, or into the error to return. Protection is tested
// before the folder test, so a protected path gives the same answer whether it is a file or a
// folder.
std::variant<agent::prepare::ResolvedPath, nlohmann::json> resolve_reveal_folder(
    std::string_view path, const agent::prepare::PathPolicy& policy) {
  auto r = agent::prepare::resolve_path_kind(path, policy);
  if (!r) return agent::prepare::path_error(r.error());
  if (r->access.level == 0) return agent::prepare::protected_path_error();
  if (!r->is_folder) return agent::contract::error_value("not_a_directory", "this path is not a folder");
  return std::move(*r);
}

}  // namespace tv4::agent::tools::sys

namespace tv4::agent::tools {

namespace {

// Counted in code points by scalar_count, not in bytes.
constexpr std::size_t kPatternMax = 64;
// Indexed by AccessLevel::detail in label_of, so the order has to stay in step with those values.
constexpr const char* kPersonalLabels[] = {"desktop", "documents", "downloads", "pictures",
                                           "videos",  "music",     "onedrive"};

// Null for a missing key and also for an input that is no object. The pointer leads into `input`
// and is valid as long as that is.
const nlohmann::json* member(const nlohmann::json& input, std::string_view name) {
  if (!input.is_object()) return nullptr;
  const auto it = input.find(std::string(name));
  return it == input.end() ? nullptr : &*it;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "né" has three bytes and
// counts as 2.
std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Keeps only the verdict of recheck_identity; the descriptor it hands over is owned here and must
// be closed. `error` may be null when the reason is not wanted.
bool open_checked(const agent::prepare::ResolvedPath& r, const agent::prepare::PathPolicy& policy,
                  std::string* error) {
  auto fd = agent::prepare::recheck_identity(r, policy);
  if (!fd) {
    if (error) *error = fd.error().message;
    return false;
  }
  ::close(*fd);
  return true;
}

std::string label_of(const agent::prepare::AccessLevel& a) {
  return a.detail < std::size(kPersonalLabels) ? kPersonalLabels[a.detail] : "personal";
}

}  // namespace

// Has three outcomes: an empty optional for a missing or null argument, the pattern, or an error
// object. Callers must test for the error before reading the optional.
std::variant<std::optional<std::string>, nlohmann::json> pattern_arg(const nlohmann::json& input,
                                                                     std::string_view name) {
  const auto* v = member(input, name);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (v->is_string() && scalar_count(v->get_ref<const std::string&>()) <= kPatternMax) {
    return std::optional<std::string>{v->get<std::string>()};
  }
  return contract::bad_args(fmt::format("{}: a name pattern of at most {} characters", name, kPatternMax));
}

nlohmann::json list_dir(const nlohmann::json& input, const prepare::ReadCallContext& context) {
  auto path = prepare::path_arg(input);
  if (auto* err = std::get_if<nlohmann::json>(&path)) return *err;
  const auto* d = member(input, "depth");
  // A depth written as 2.0 is a floating-point number in nlohmann's terms and is refused.
  if (d == nullptr || !d->is_number_integer() || (*d != 1 && *d != 2))
    return contract::bad_args("depth: 1 or 2");
  const auto depth = d->get<std::int64_t>();
  auto pattern = pattern_arg(input, "pattern");
  if (auto* err = std::get_if<nlohmann::json>(&pattern)) return *err;
  const auto& pat = std::get<std::optional<std::string>>(pattern);
  auto folder = agent::tools::sys::resolve_reveal_folder(std::get<std::string>(path), context.policy);
  if (auto* err = std::get_if<nlohmann::json>(&folder)) return *err;
  const auto& resolved = std::get<agent::prepare::ResolvedPath>(folder);
  std::string why;
  if (!open_checked(resolved, context.policy, &why)) return agent::prepare::read_failed_error(why);
  agent::tools::fs_tools::ListingState state;
  // The first level may hold up to 200 entries; together with the subfolders the listing stops at
  // 400.
  const auto subs = agent::tools::fs_tools::list_dir_entries(resolved, "", pat, 200, context, state);
  if (depth == 2) {
    for (const auto& item : subs) {
      if (state.entries.size() >= 400) {
        state.truncated = true;
        break;
      }
      // What is left of the total, but no more than 200 per subfolder: after 350 entries the next
      // subfolder may add 50.
      const std::size_t cap = std::min<std::size_t>(400 - state.entries.size(), 200);
      if (!agent::prepare::is_valid_utf8(item.path)) continue;
      auto r = agent::prepare::resolve_path_kind(item.path, context.policy);
      // Subfolders are resolved and checked afresh, because their paths were merely put together
      // from names. One that fails is passed over, so a single unreadable folder does not spoil
      // the listing.
      if (!r || r->access.level == 0 || !r->is_folder || !open_checked(*r, context.policy, nullptr)) continue;
      // The returned subfolders are ignored, which is what ends the listing at two levels. The
      // prefix makes entries read like "src/main.cpp".
      agent::tools::fs_tools::list_dir_entries(*r, item.name + "/", pat, cap, context, state);
    }
  }
  nlohmann::json out{{"kind", "dir_listing"},
                     {"path", resolved.canonical},
                     {"entries", std::move(state.entries)},
                     {"truncated", state.truncated},
                     {"personal", state.personal}};
  agent::redact::redact_json_value(out);
  return out;
}

// Searches breadth first from the roots, so matches near a root are found before deep ones.
// Matches in personal places are counted per label unless the folder was granted; other matches
// are listed by path, up to 50.
nlohmann::json find_files(const nlohmann::json& input, const prepare::ReadCallContext& context) {
  auto pattern = pattern_arg(input, "name");
  if (auto* err = std::get_if<nlohmann::json>(&pattern)) return *err;
  const auto name_pat = std::get<std::optional<std::string>>(pattern);
  if (!name_pat) return contract::bad_args("name: a name pattern is required");
  enum { Any, Files, Dirs } kind = Any;
  if (const auto* k = member(input, "kind"); k != nullptr && !k->is_null()) {
    if (*k == "file") {
      kind = Files;
    } else if (*k == "dir") {
      kind = Dirs;
    } else if (*k != "any") {
      return contract::bad_args("kind: file, dir or any");
    }
  }
  std::deque<std::string> queue;
  const auto* roots = member(input, "roots");
  if (roots == nullptr || roots->is_null() || (roots->is_array() && roots->empty())) {
    // These are resolved later in the loop, where a missing one is skipped. Roots given by the
    // caller are resolved below at once, and a bad one fails the whole call.
    queue = {context.policy.home, "/Applications", "/usr/local", "/opt/homebrew"};
  } else {
    if (!roots->is_array() || roots->size() > 4)
      return contract::bad_args("roots: up to 4 absolute folder paths");
    for (const auto& item : *roots) {
      if (!item.is_string()) return contract::bad_args("roots: absolute folder paths");
      auto r = agent::tools::sys::resolve_reveal_folder(item.get<std::string>(), context.policy);
      if (auto* err = std::get_if<nlohmann::json>(&r)) return *err;
      queue.push_back(std::get<agent::prepare::ResolvedPath>(r).canonical);
    }
  }
  std::vector<std::string> system_roots;
  for (const auto& [n, v] : context.tool_env.vars) {
    const auto key = agent::tools::fs_tools::normalize_path_key(v);
    if (!key.empty()) {
      std::string lname = n;
      for (char& c : lname) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lname == "systemroot" || lname == "windir") system_roots.push_back(key);
    }
  }
  std::set<std::string> visited;
  nlohmann::json matches = nlohmann::json::array();
  std::map<std::string, std::uint64_t> counts;
  bool truncated = false, timed_out = false, stop = false;
  while (!queue.empty() && !stop) {
    const std::string folder_text = std::move(queue.front());
    queue.pop_front();
    if (agent::tools::fs_tools::deadline_passed(context.deadline)) {
      timed_out = true;
      break;
    }
    if (!agent::prepare::is_valid_utf8(folder_text)) continue;
    auto folder = agent::prepare::resolve_path_kind(folder_text, context.policy);
    if (!folder || folder->access.level == 0 || !folder->is_folder) continue;
    // Keeps a folder from being read twice when roots overlap or two paths lead to it; the
    // canonical path serves where no identity is known.
    if (!visited.insert(folder->identity.value_or(folder->canonical)).second) continue;
    DIR* dir = ::opendir(folder->canonical.c_str());
    if (dir == nullptr) continue;
    // Looked up for this very folder, so a subfolder needs its own entry in granted_folders.
    const bool granted = context.granted_folders.contains(folder->canonical);
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      if (agent::tools::fs_tools::deadline_passed(context.deadline)) {
        // The break leaves the inner loop alone, so closedir still runs; `stop` then ends the
        // outer loop.
        timed_out = stop = true;
        break;
      }
      if (!agent::prepare::is_valid_utf8(name)) continue;
      const std::string child = (folder->canonical == "/" ? "" : folder->canonical) + "/" + std::string(name);
      if (agent::tools::fs_tools::wildcard_match(*name_pat, name)) {
        if (auto r = agent::prepare::resolve_path_kind(child, context.policy)) {
          const bool fits = kind == Any || (kind == Dirs && r->is_folder) || (kind == Files && !r->is_folder);
          // The entry's own level decides first, then that of the folder it lies in.
          std::optional<std::string> label;
          if (r->access.level == 2) {
            label = label_of(r->access);
          } else if (folder->access.level == 2) {
            label = label_of(folder->access);
          }
          if (r->access.level != 0 && fits) {
            // Personal matches do not use up the 50 places. As with the listing, the 51st match
            // sets the flag, not the 50th.
            if (label && !granted) {
              ++counts[*label];
            } else if (matches.size() >= 50) {
              truncated = stop = true;
              break;
            } else {
              matches.push_back(child);
            }
          }
        }
      }
      struct stat st {};
      // lstat does not follow links, so linked folders are not queued and a link pointing upwards
      // cannot start a cycle.
      if (::lstat(child.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      const auto lname = agent::tools::fs_tools::normalize_path_key(name);
      // These folders are not searched, but one whose own name matches has already been handled
      // above.
      if (lname == "node_modules" || lname == ".git" || lname == "$recycle.bin" ||
          lname == "system volume information") {
        continue;
      }
      const auto ckey = agent::tools::fs_tools::normalize_path_key(child);
      // The length 10 is one letter plus the nine characters of ":\windows", so the comparison
      // fits the folder directly under a drive and none deeper.
      if (ckey.size() == 10 && std::isalpha(static_cast<unsigned char>(ckey[0])) &&
          ckey.substr(1) == ":\\windows") {
        continue;
      }
      if (std::find(system_roots.begin(), system_roots.end(), ckey) != system_roots.end()) continue;
      queue.push_back(child);
    }
    ::closedir(dir);
  }
  nlohmann::json hits = nlohmann::json::array();
  for (const auto& [label, count] : counts) hits.push_back({{"folder", label}, {"count", count}});
  nlohmann::json out{{"kind", "file_matches"},
                     {"matches", std::move(matches)},
                     {"personal_hits", std::move(hits)},
                     {"truncated", truncated},
                     {"timed_out", timed_out}};
  agent::redact::redact_json_value(out);
  return out;
}

// Looks the call up under the current switches, then dispatches on the name in the found
// specification rather than the one in the call. The system tools go first; an empty optional from
// them means the name is not theirs, while an error object counts as their answer.
nlohmann::json execute_read_tool(const cloud_client::ToolCall& call,
                                 const prepare::ReadCallContext& context) {
  auto found = prepare::find_tool(call.name, context.switches);
  if (auto* err = std::get_if<nlohmann::json>(&found)) return *err;
  const auto name = std::get<contract::ToolSpec>(found).name;
  nlohmann::json out;
  if (auto system_out = run_system_read_tool(name, call.input, context)) {
    out = std::move(*system_out);
  } else if (name == "list_dir") {
    out = list_dir(call.input, context);
  } else if (name == "find_files") {
    out = find_files(call.input, context);
  } else if (name == "read_text_file") {
    out = read_text_file(call.input, context);
  } else if (name == "list_installed_apps") {
    out = list_installed_apps(call.input, context);
  } else if (name == "read_tool_config") {
    out = read_tool_config(call.input, context);
  } else {
    return agent::driver::not_implemented_error();
  }
  // Runs after the dispatch, so the tool functions need not watch the total size of what they
  // return, errors included.
  agent::redact::fit_result(out);
  return out;
}

}  // namespace tv4::agent::tools
