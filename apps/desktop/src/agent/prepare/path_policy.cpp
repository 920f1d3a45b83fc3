/*
 * Decides from the text of a path, a policy and a few file system probes how much access the path
 * gets. Text is parsed into components, lower-cased into a key, and keys are compared with the
 * policy's folders and with built-in name patterns. The answer is a level and a detail: 0
 * protected with its class, 1 open with the kind of opening, 2 inside a personal folder with that
 * folder's kind, 3 none of these. Resolving a path checks its syntax, folds it, follows links and
 * classifies the result; the recheck then opens the file and compares it with what was resolved.
 * Cached policy keys only save work, since a key whose text no longer fits is made again.
 */
#include "agent/prepare/path_policy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>
#include <sstream>

#include "agent/contract/error_value.hpp"
#include "text/text.hpp"

namespace tv4::agent::prepare {

// Keys made once from the policy's texts. Each list runs parallel to the policy list of the same
// name, so entry i here belongs to entry i there.
struct PolicyKeys {
  struct Entry {
    // The source text stays beside the key so that a later change of the policy entry is noticed
    // by comparing the two.
    std::string text;
    PathKey key;
  };
  using List = std::vector<Entry>;
  Entry home, app_data_dir, app_data_exempt;
  List personal_folders, tool_dirs, tool_config_files, program_roots, dev_config_files, tool_log_dirs,
      extra_homes, protected_targets, extra_tool_dirs;
};

namespace {

// Both separators count on every system, so a backslash inside a Unix file name splits it into two
// components here.
bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
using text::ascii_lower;

// Lets the case and repair helpers skip ICU for plain ASCII, which needs neither Unicode case
// rules nor repair.
bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// ICU replaces malformed sequences with U+FFFD while reading, which is what `lossy` relies on. The
// length is narrowed to 32 bits.
icu::UnicodeString to_unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string lower(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  auto u = to_unicode(s);
  // The root locale keeps the result the same for every user language; under Turkish rules "I"
  // would become a dotless letter and miss patterns written with "i".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Counterpart of `lower`, used for the reserved device names, which are written in capitals below.
std::string upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  auto u = to_unicode(s);
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy(std::string_view s) {
  if (is_ascii(s)) return std::string(s);
  std::string out;
  to_unicode(s).toUTF8String(out);
  return out;
}

// The lead byte fixes the length n of a sequence, and each byte after it must have the form
// 10xxxxxx. For "é", bytes C3 A9, n is 2 and A9 passes. Empty text is valid.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // n is 0 for a continuation byte in lead position; the second test stops at a sequence cut off
    // by the end, before the loop below would read past it.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// Runs of separators and those at either end give no empty component: "/a//b/" yields "a" and "b".
// The views point into `s`, which must outlive them.
std::vector<std::string_view> split_components(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_sep(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_sep(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// A path split but not yet lower-cased. Both component lists are views into the parsed text, so
// the text has to stay alive as long as this does.
struct Parsed {
  PrefixKind prefix = PrefixKind::Relative;
  char drive = 0;  // as typed
  // Matters for relative paths only: the first separator found in the text, reused when the path
  // is put together again.
  char joiner = '/';
  std::vector<std::string_view> raw;  // "." dropped, ".." kept
  // The components after ".." has been folded away. For "/a/./b/../c", `raw` holds a, b, .., c and
  // `normal` holds a, c.
  std::vector<std::string_view> normal;
};

Parsed parse(std::string_view text) {
  Parsed p;
  std::string_view rest = text;
  // "C:foo" without a separator is taken as a drive path too; `check_path_syntax` is where that
  // form is turned down.
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
    p.prefix = PrefixKind::Drive;
    p.drive = text[0];
    rest = text.substr(2);
  } else if (!text.empty() && is_sep(text[0])) {
    p.prefix = PrefixKind::Rooted;
  } else {
    for (char c : text) {
      if (is_sep(c)) {
        p.joiner = c;
        break;
      }
    }
  }
  for (auto c : split_components(rest)) {
    if (c == ".") continue;
    p.raw.push_back(c);
    if (c == "..") {
      // ".." removes the component before it. At the top of a rooted or drive path it vanishes, so
      // "/../a" gives a, while a relative path keeps it, so "../../a" stays as typed.
      if (!p.normal.empty() && p.normal.back() != "..") {
        p.normal.pop_back();
      } else if (p.prefix == PrefixKind::Relative) {
        p.normal.push_back(c);
      }
      continue;
    }
    p.normal.push_back(c);
  }
  return p;
}

// Takes the component list apart from `p` because callers pass the folded list, the raw one, or
// just the leading components of a folder.
PathKey key_of(const Parsed& p, const std::vector<std::string_view>& comps) {
  PathKey k;
  k.prefix = p.prefix;
  k.drive = p.prefix == PrefixKind::Drive ? ascii_lower(p.drive) : 0;
  std::size_t skip = 0;
  // The data-volume firmlink and its short form name one place.
  if (p.prefix == PrefixKind::Rooted && comps.size() > 3 && text::ascii_iequals(comps[0], "System") &&
      text::ascii_iequals(comps[1], "Volumes") && text::ascii_iequals(comps[2], "Data")) {
    // "/System/Volumes/Data/Users/x" gets the key users, x. The test asks for more than three
    // components, so the volume's own folder keeps its three names and does not become the key of
    // "/".
    skip = 3;
  }
  k.components.reserve(comps.size() - skip);
  // Lower-casing here makes every later comparison ignore case, on case-sensitive file systems as
  // well. The key owns its strings and may outlive the parsed text.
  for (std::size_t i = skip; i < comps.size(); ++i) k.components.push_back(lower(comps[i]));
  return k;
}

PathKey key_of_text(std::string_view text) {
  const auto p = parse(text);
  return key_of(p, p.normal);
}

// The key of one policy entry: the cached one while the entry still holds
// the text it was made from, else made now.
class EntryKey {
 public:
  // Comparing the text costs less than parsing and lower-casing it again, and makes a stale cache
  // harmless: an entry edited after caching gets a fresh key.
  EntryKey(const PolicyKeys::Entry* cached, const std::string& text) {
    if (cached != nullptr && cached->text == text) {
      key_ = &cached->key;
    } else {
      made_ = key_of_text(text);
    }
  }
  // Not copyable, so `entry_key` returns it through a braced initialiser that builds it in place.
  // It may point into the policy's cache and must not outlive that.
  EntryKey(const EntryKey&) = delete;
  EntryKey& operator=(const EntryKey&) = delete;
  const PathKey& operator*() const { return key_ != nullptr ? *key_ : made_; }
  const PathKey* operator->() const { return &**this; }

 private:
  const PathKey* key_ = nullptr;
  PathKey made_;
};

// The member pointer selects the cached entry that belongs to `text`; the caller has to pair the
// two correctly. Without a cache the key is made on the spot.
EntryKey entry_key(const PathPolicy& policy, PolicyKeys::Entry PolicyKeys::*field, const std::string& text) {
  return {policy.keys ? &(*policy.keys.*field) : nullptr, text};
}

EntryKey entry_key(const PathPolicy& policy, PolicyKeys::List PolicyKeys::*field, std::size_t i,
                   const std::string& text) {
  // The index is checked against the cached list, because the policy list may have grown since the
  // cache was made; entries past its end are keyed now.
  const PolicyKeys::List* list = policy.keys ? &(*policy.keys.*field) : nullptr;
  return {list != nullptr && i < list->size() ? &(*list)[i] : nullptr, text};
}

// ---- patterns ----

bool glob(std::string_view pat, std::string_view s) {
  // Without a star the pattern must equal the whole component. With one, the text before the first
  // star and the text after the last are anchored to the two ends.
  const auto star = pat.find('*');
  if (star == std::string_view::npos) return pat == s;
  const auto last_star = pat.rfind('*');
  const auto first = pat.substr(0, star);
  const auto last = pat.substr(last_star + 1);
  // Keeps the two anchored ends from sharing characters: "ab*ba" must not match "aba", which
  // starts and ends correctly but has 3 characters where 4 are needed.
  if (s.size() < first.size() + last.size()) return false;
  if (!s.starts_with(first) || !s.ends_with(last)) return false;
  std::size_t pos = first.size();
  // The anchored ending is cut off so that an inner piece cannot be found inside it.
  const auto middle = s.substr(0, s.size() - last.size());
  // The pieces between the first and the last "*", each found after the one before.
  for (std::size_t i = star + 1; i <= last_star;) {
    // A star is always found, as i never passes the last one. With a single star the loop does not
    // run; for "*b*" on "abc" the piece is "b", found at 1, and pos becomes 2.
    const auto j = pat.find('*', i);
    const auto piece = pat.substr(i, j - i);
    const auto found = middle.find(piece, pos);
    if (found == std::string_view::npos) return false;
    pos = found + piece.size();
    i = j + 1;
  }
  return true;
}

// One component glob, with whether it holds a "*" found once.
struct Segment {
  std::string text;
  bool wild = false;
};
using Segments = std::vector<Segment>;

// A trailing "/" disappears in the split, so callers to whom it matters must look at it before
// calling this.
Segments segments(std::string_view pattern) {
  Segments out;
  for (auto c : split_components(pattern))
    out.push_back({std::string(c), c.find('*') != std::string_view::npos});
  return out;
}

// Patterns must be written in lower case: they are compared with key components, which are
// lower-cased, and a capital letter would never match.
std::vector<Segments> compile(std::initializer_list<const char*> list) {
  std::vector<Segments> out;
  for (const char* p : list) out.push_back(segments(p));
  return out;
}

using Components = std::span<const std::string>;

// Components left over after the pattern are ignored, so a pattern naming a folder also matches
// whatever lies below it.
bool matches_at(const Segments& pat, Components comps, std::size_t pos) {
  if (pos + pat.size() > comps.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    const auto& seg = pat[i];
    // Literal segments are compared directly and only those with a star go through `glob`. A star
    // stays within one component.
    if (seg.wild ? !glob(seg.text, comps[pos + i]) : seg.text != comps[pos + i]) return false;
  }
  return true;
}

// Tries each pattern at each depth. ".ssh" matches home, u, .ssh, config at position 2, and
// "microsoft/vault" needs its two names next to each other.
bool window_match(const std::vector<Segments>& group, Components comps) {
  for (const auto& pat : group) {
    if (pat.size() > comps.size()) continue;
    for (std::size_t pos = 0; pos + pat.size() <= comps.size(); ++pos) {
      if (matches_at(pat, comps, pos)) return true;
    }
  }
  return false;
}

// Compiled on first use and then shared; the language makes that initialisation of a local static
// happen once even with several threads. The other groups work the same way.
const std::vector<Segments>& system_group() {
  static const auto g = compile({"system32/config"});
  return g;
}
// One-segment entries such as ".ssh" protect the whole folder, while longer ones such as
// ".codex/auth.json" single out one file and leave its neighbours to other rules.
const std::vector<Segments>& credentials_group() {
  static const auto g = compile({".ssh",
                                 ".gnupg",
                                 "roaming/gnupg",
                                 ".aws",
                                 ".docker",
                                 ".kube",
                                 ".azure",
                                 ".config/gcloud",
                                 ".git-credentials",
                                 ".config/git/credentials",
                                 ".netrc",
                                 "_netrc",
                                 ".pgpass",
                                 ".claude/.credentials.json",
                                 ".codex/auth.json",
                                 ".codex/.credentials.json",
                                 ".openclaw/credentials",
                                 ".clawdbot/credentials",
                                 ".moltbot/credentials",
                                 ".openclaw/identity",
                                 ".openclaw/devices",
                                 ".clawdbot/identity",
                                 ".clawdbot/devices",
                                 ".moltbot/identity",
                                 ".moltbot/devices",
                                 "microsoft/credentials",
                                 "microsoft/protect",
                                 "microsoft/crypto",
                                 "microsoft/systemcertificates",
                                 "microsoft/vault"});
  return g;
}
const std::vector<Segments>& ai_history_group() {
  static const auto g = compile({".claude.json*",
                                 ".claude/backups",
                                 ".claude/projects",
                                 ".claude/todos",
                                 ".claude/history.jsonl",
                                 ".claude/plans",
                                 ".claude/debug",
                                 ".codex/sessions",
                                 ".codex/archived_sessions",
                                 ".codex/history.jsonl",
                                 ".codex/log",
                                 ".openclaw/agents",
                                 ".openclaw/workspace",
                                 ".openclaw/memory",
                                 ".clawdbot/agents",
                                 ".clawdbot/workspace",
                                 ".clawdbot/memory",
                                 ".moltbot/agents",
                                 ".moltbot/workspace",
                                 ".moltbot/memory",
                                 "library/logs/claude",
                                 "cursor/logs",
                                 "cursor/user/profiles/*/globalstorage",
                                 "cherrystudio/logs",
                                 "cursor/user/workspacestorage",
                                 "cursor/user/globalstorage/state.vscdb",
                                 "globalstorage/saoudrizwan.claude-dev/tasks",
                                 "globalstorage/rooveterinaryinc.roo-cline/tasks",
                                 "cursor/user/globalstorage",
                                 "cursor/user/history",
                                 "cursor/backups",
                                 "cherrystudio/data",
                                 "claude/logs"});
  return g;
}
// Names the history files themselves, except for one folder, "powershell/psreadline", which is
// protected with its contents.
const std::vector<Segments>& shell_history_group() {
  static const auto g = compile({"consolehost_history.txt", "powershell/psreadline", ".bash_history",
                                 ".zsh_history", ".python_history", ".node_repl_history", "fish/fish_history",
                                 ".psql_history", ".mysql_history"});
  return g;
}
const std::vector<Segments>& recent_group() {
  static const auto g = compile({"microsoft/windows/recent"});
  return g;
}
// Each entry must equal a whole component: "bitcoin" matches a folder of that name but not
// "bitcoin-notes".
const std::vector<Segments>& wallet_group() {
  static const auto g = compile({"electrum", "exodus", "atomic", "bitcoin", "ethereum", "1password",
                                 "bitwarden", "keepass", "keepassxc", "enpass"});
  return g;
}
// Short names such as "tim" match whole components only, so "timer" is left alone. A user folder
// with such a name is kept out of the comparison by `home_depth`.
const std::vector<Segments>& chat_group() {
  static const auto g = compile({"wechat files",
                                 "xwechat_files",
                                 "tencent files",
                                 "tim",
                                 "dingtalk",
                                 "*dingtalkmac",
                                 "feishu",
                                 "lark",
                                 "larkshell",
                                 "wxwork",
                                 "telegram desktop",
                                 "*ru.keepcoder.telegram*",
                                 "discord",
                                 "signal",
                                 "whatsapp",
                                 "slack",
                                 "library/messages",
                                 "library/mail",
                                 "library/keychains",
                                 "library/cookies",
                                 "roaming/tencent",
                                 "containers/com.tencent.*",
                                 "group containers/*com.tencent.*",
                                 "packages/*whatsapp*"});
  return g;
}
// Variants need entries of their own, since "microsoft/edge" does not match a component "edge
// beta". The last entry ends in a star to take in related container names.
const std::vector<Segments>& browser_group() {
  static const auto g =
      compile({"google/chrome", "microsoft/edge", "microsoft/edge dev", "microsoft/edge beta",
               "microsoft/edge sxs", "bravesoftware", "mozilla/firefox", "opera software", "vivaldi",
               "yandex/yandexbrowser", "arc", "360chrome", "360se6", "tencent/qqbrowser", "sogouexplorer",
               "quark", "library/safari", "containers/com.apple.safari*"});
  return g;
}

// Compared with the end of each component, folders included, so "server.pem" and a file inside
// "old.key" are both credentials.
constexpr std::array<std::string_view, 6> kCredentialEndings{".pem", ".key", ".p12", ".pfx", ".kdbx", ".ppk"};
// Compared with the beginning, which also takes in the public half of a key pair, such as
// "id_rsa.pub".
constexpr std::array<std::string_view, 3> kCredentialBeginnings{"id_rsa", "id_ed25519", "id_ecdsa"};
// Spelled as on disk, not in lower case, because these names go to the file system and are not
// compared with keys.
constexpr std::array<const char*, 5> kProfileMarkers{"Local State", "key4.db", "logins.json", "Cookies",
                                                     "Login Data"};
// Looked for only inside tool folders, by `classify_in_tool_dir`; elsewhere names as common as
// "network" or "databases" mean nothing.
constexpr std::array<std::string_view, 30> kBrowserStores{"local state",
                                                          "cookies",
                                                          "cookies-journal",
                                                          "login data",
                                                          "login data-journal",
                                                          "login data for account",
                                                          "login data for account-journal",
                                                          "web data",
                                                          "web data-journal",
                                                          "key4.db",
                                                          "logins.json",
                                                          "network",
                                                          "service worker",
                                                          "shared storage",
                                                          "shared_proto_db",
                                                          "databases",
                                                          "blob_storage",
                                                          "webstorage",
                                                          "file system",
                                                          "sync data",
                                                          "local extension settings",
                                                          "sync extension settings",
                                                          "managed extension settings",
                                                          "extension state",
                                                          "extension rules",
                                                          "extension scripts",
                                                          "gcm store",
                                                          "partitions",
                                                          "crashpad",
                                                          "sentry"};
// Web storage inside a tool folder counts as assistant history rather than browser data, and is
// therefore tested before the list above.
constexpr std::array<std::string_view, 3> kWebStorage{"indexeddb", "local storage", "session storage"};
constexpr std::array<std::string_view, 3> kDbSuffixes{"db", "sqlite", "vscdb"};
// Written without the dot. A name that has no dot at all is compared as a whole, so a file called
// "config" or "version" counts.
constexpr std::array<std::string_view, 16> kConfigSuffixes{
    "json",   "jsonc", "toml", "yaml", "yml",   "ini",        "cfg", "conf",
    "config", "txt",   "md",   "xml",  "plist", "properties", "log", "version"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  for (auto x : list) {
    if (s == x) return true;
  }
  return false;
}

// What one kind of tool folder opens and protects, with patterns relative to that folder and
// anchored at its top.
struct ToolKind {
  std::vector<Segments> allow;  // a trailing "/" is kept as an empty last segment marker below
  // Parallel to `allow`: true when the pattern was written with a trailing "/", meaning everything
  // below that folder but not the folder itself.
  std::vector<bool> allow_subtree;
  std::vector<std::pair<ProtectedClass, Segments>> protected_subs;
};

// The position in this vector is the kind number stored with the policy's tool folders, so
// inserting or reordering entries changes the rules of existing folders. Append new kinds at the
// end.
const std::vector<ToolKind>& tool_kinds() {
  static const std::vector<ToolKind> kinds = [] {
    auto kind = [](std::initializer_list<const char*> allow,
                   std::initializer_list<std::pair<ProtectedClass, const char*>> subs) {
      ToolKind k;
      for (const char* a : allow) {
        const std::string_view s(a);
        // Read from the original text, because `segments` on the next line drops the slash.
        k.allow_subtree.push_back(s.ends_with("/"));
        k.allow.push_back(segments(s));
      }
      for (const auto& [c, p] : subs) k.protected_subs.emplace_back(c, segments(p));
      return k;
    };
    using PC = ProtectedClass;
    std::vector<ToolKind> v;
    v.push_back(kind({"settings.json", "settings.local.json", "keybindings.json", "claude.md", "commands/",
                      "agents/", "skills/", "output-styles/"},
                     {{PC::AiHistory, "projects"},
                      {PC::AiHistory, "todos"},
                      {PC::AiHistory, "history.jsonl"},
                      {PC::AiHistory, "plans"},
                      {PC::AiHistory, "debug"},
                      {PC::AiHistory, "backups"},
                      {PC::Credentials, ".credentials.json"}}));
    v.push_back(kind({"config.toml", "agents.md", "agents.override.md", "prompts/"},
                     {{PC::AiHistory, "sessions"},
                      {PC::AiHistory, "archived_sessions"},
                      {PC::AiHistory, "history.jsonl"},
                      {PC::AiHistory, "log"},
                      {PC::Credentials, "auth.json"},
                      {PC::Credentials, ".credentials.json"}}));
    v.push_back(kind({"mcp.json", "cli-config.json", "rules/"}, {}));
    v.push_back(
        kind({"opencode.json", "opencode.jsonc", "config.json", "agents.md", "agent/", "command/"}, {}));
    v.push_back(kind({"settings.json", "config.json"}, {}));
    v.push_back(kind({"providers.json", "config.json", "config.yaml", "config.yml"}, {}));
    v.push_back(kind({"claude_desktop_config.json"}, {}));
    v.push_back(kind({"user/settings.json", "user/profiles/*/settings.json"}, {}));
    v.push_back(kind({"config.json"}, {}));
    return v;
  }();
  return kinds;
}

// A number without an entry gives nullptr. Such a folder opens nothing, and only the general
// storage names are protected in it.
const ToolKind* tool_kind(std::uint8_t k) {
  const auto& kinds = tool_kinds();
  return k < kinds.size() ? &kinds[k] : nullptr;
}

// The components below a folder of depth `from`, or none when the path is not deeper. The span
// refers to `comps`, which must stay alive.
Components tail(const std::vector<std::string>& comps, std::size_t from) {
  if (from >= comps.size()) return {};
  return Components(comps).subspan(from);
}

// Expects a lower-cased name. "app.config.json" passes by "json", ".env.json" too, while ".json"
// does not, as its only dot comes first.
bool config_named(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == 0) return false;
  const auto suffix = dot == std::string_view::npos ? name : name.substr(dot + 1);
  return one_of(suffix, kConfigSuffixes);
}

// Looks at each piece after a dot, cut at its first "-", so that side files count as well:
// "state.vscdb-wal" gives "vscdb" and "a.db.bak" gives "db". A bare "db" has no dot and does not
// count.
bool has_db_piece(std::string_view comp) {
  std::size_t i = comp.find('.');
  while (i != std::string_view::npos) {
    const auto j = comp.find('.', i + 1);
    auto piece = comp.substr(i + 1, j == std::string_view::npos ? std::string_view::npos : j - i - 1);
    piece = piece.substr(0, piece.find('-'));
    if (one_of(piece, kDbSuffixes)) return true;
    i = j;
  }
  return false;
}

// Recognises numbered storage logs such as "000003.log". A bare ".log" is excluded by the length
// test, since it has no digits to check.
bool digits_log(std::string_view comp) {
  if (!comp.ends_with(".log") || comp.size() <= 4) return false;
  for (char c : comp.substr(0, comp.size() - 4)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// `s` is relative to the tool folder. Patterns are tried at position 0 only, unlike the groups
// above, so "projects" protects the tool's own folder of that name and not one further down.
std::optional<ProtectedClass> classify_in_tool_dir(std::uint8_t kind, Components s) {
  if (const auto* k = tool_kind(kind)) {
    for (const auto& [cls, pat] : k->protected_subs) {
      if (matches_at(pat, s, 0)) return cls;
    }
  }
  for (const auto& c : s) {
    // This pass covers all components before the browser pass begins: "indexeddb/x.leveldb" is
    // history although its second component would also fit the browser names.
    if (one_of(std::string_view(c), kWebStorage) || has_db_piece(c)) return ProtectedClass::AiHistory;
  }
  for (const auto& c : s) {
    if (one_of(std::string_view(c), kBrowserStores) || c == "leveldb" || c.ends_with(".leveldb") ||
        digits_log(c)) {
      return ProtectedClass::Browser;
    }
  }
  return std::nullopt;
}

// The first `count` components as a folder path for the file system probes. Letters keep their
// typed case, which a case-sensitive system needs: "/Home/U/x" with count 2 gives "/Home/U".
std::string folder_text(const Parsed& p, std::size_t count) {
  std::string out;
  if (p.prefix == PrefixKind::Drive) {
    out = fmt::format("{}:", p.drive);
    for (std::size_t i = 0; i < count; ++i) out += "\\" + std::string(p.normal[i]);
    // Without the separator the text would be "C:", which names the current folder of the drive
    // and not its top.
    if (count == 0) out += "\\";
    return out;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0 || p.prefix == PrefixKind::Rooted) out += '/';
    out += p.normal[i];
  }
  if (out.empty() && p.prefix == PrefixKind::Rooted) out = "/";
  return out;
}

// "commands/" matches "commands/a.md" but not "commands", because more components than the pattern
// are required. An entry without the slash needs the same number, so "settings.json" does not
// match "sub/settings.json".
bool allow_matches(const ToolKind& k, Components s) {
  for (std::size_t i = 0; i < k.allow.size(); ++i) {
    const auto& pat = k.allow[i];
    if (k.allow_subtree[i]) {
      if (s.size() > pat.size() && matches_at(pat, s, 0)) return true;
    } else if (pat.size() == s.size() && matches_at(pat, s, 0)) {
      return true;
    }
  }
  return false;
}

std::optional<ProtectedClass> classify_text(std::string_view text, const PathPolicy& policy) {
  const auto key = key_of_text(text);
  return classify_protected(key, home_depth(key, policy), policy);
}

// Follows every link and needs the path to exist; nothing is returned otherwise. `realpath`
// allocates the buffer when given a null one, hence the `free` once the text is copied.
std::optional<std::string> canonical_of(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

// Device and inode as "device:inode". Two names with the same text here lead to the same file,
// whatever their paths.
std::string identity_of(const struct stat& st) {
  return fmt::format("{}:{}", static_cast<std::int32_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

}  // namespace

std::string_view class_name(ProtectedClass c) {
  switch (c) {
    case ProtectedClass::Credentials: return "Credentials";
    case ProtectedClass::Browser: return "Browser";
    case ProtectedClass::Chat: return "Chat";
    case ProtectedClass::Wallet: return "Wallet";
    case ProtectedClass::AiHistory: return "AiHistory";
    case ProtectedClass::ShellHistory: return "ShellHistory";
    case ProtectedClass::Tolvane: return "Tolvane";
    case ProtectedClass::System: return "System";
    case ProtectedClass::Recent: return "Recent";
  }
  // Reached only by a number outside the enumeration, which is possible because callers cast it
  // from the detail byte of an access level.
  return "";
}

// True for the folder itself as well. Whole components are compared, so "/a/b" contains "/a/b/c"
// but not "/a/bc". A relative key contains nothing, which also makes an empty policy text match
// nothing.
bool PathKey::contains(const PathKey& other) const {
  if (prefix == PrefixKind::Relative || prefix != other.prefix) return false;
  if (prefix == PrefixKind::Drive && drive != other.drive) return false;
  if (components.size() > other.components.size()) return false;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (components[i] != other.components[i]) return false;
  }
  return true;
}

bool PathKey::strictly_contains(const PathKey& other) const {
  return contains(other) && other.components.size() > components.size();
}

// Judges the typed text alone, without touching the disk, and applies the Windows rules on every
// system. Nothing is returned for an accepted path; otherwise the first rule broken decides the
// kind.
std::optional<PathRejection> check_path_syntax(std::string_view text) {
  if (text.size() >= 2 && is_sep(text[0]) && is_sep(text[1])) {
    const auto rest = text.substr(2);
    // The first component after the double separator tells the forms apart: "?" in "\\?\C:\x", "."
    // for devices, and a server name otherwise. Bare "//" leaves it empty and counts as a network
    // path.
    std::size_t end = 0;
    while (end < rest.size() && !is_sep(rest[end])) ++end;
    const auto first = rest.substr(0, end);
    if (first == "?") return PathRejection::VerbatimPrefix;
    if (first == ".") return PathRejection::DeviceNamespace;
    if (text::ascii_iequals(first, "wsl$") || text::ascii_iequals(first, "wsl.localhost"))
      return PathRejection::Wsl;
    return PathRejection::Unc;
  }
  std::string_view rest;
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') {
    rest = text.substr(2);
    // "C:" and "C:foo" depend on the drive's current folder and are therefore not absolute.
    if (rest.empty() || !is_sep(rest[0])) return PathRejection::NotAbsolute;
  } else {
    if (!text.starts_with("/")) return PathRejection::NotAbsolute;
    rest = text;
  }
  const auto comps = split_components(rest);
  for (auto c : comps) {
    if (lower(c).find("globalroot") != std::string::npos) return PathRejection::GlobalRoot;
  }
  // The drive's own colon is already cut off, so one found here names a stream, as in
  // "C:\a.txt:s". The rule holds for rooted paths too: "/a:b" is refused.
  if (rest.find(':') != std::string_view::npos) return PathRejection::AlternateStream;
  for (auto c : comps) {
    // Windows ignores an extension and spaces after a device name, so only the part before the
    // first dot is compared: "nul.txt" and "CON .txt" are both caught.
    auto stem = c.substr(0, c.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    const auto up = upper(stem);
    if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL" || up == "CONIN$" || up == "CONOUT$") {
      return PathRejection::DeviceName;
    }
    if (up.starts_with("COM") || up.starts_with("LPT")) {
      const std::string_view d = std::string_view(up).substr(3);
      // Exactly one digit may follow: "COM1" is a device, "COM10" is not. The superscript digits
      // take two bytes in UTF-8, so they are compared as strings.
      if ((d.size() == 1 && d[0] >= '0' && d[0] <= '9') || d == "\u00B9" || d == "\u00B2" || d == "\u00B3") {
        return PathRejection::DeviceName;
      }
    }
  }
  for (auto c : comps) {
    // These two end in a dot but are steps, not names; `parse` deals with them.
    if (c == "." || c == "..") continue;
    if (c.ends_with(".") || c.ends_with(" ")) return PathRejection::TrailingDotOrSpace;
  }
  return std::nullopt;
}

// Turns "\\?\C:\x" into "C:\x" and refuses the other forms that begin with two backslashes. A
// canonical Unix path starts with "/" and comes back unchanged.
std::expected<std::string, PathRejection> strip_verbatim_prefix(std::string_view text) {
  if (text.starts_with("\\\\?\\")) {
    const auto rest = text.substr(4);
    if (rest.starts_with("UNC\\")) return std::unexpected(PathRejection::Unc);
    if (rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' && rest[2] == '\\')
      return std::string(rest);
    return std::unexpected(PathRejection::VerbatimPrefix);
  }
  if (text.starts_with("\\\\")) return std::unexpected(PathRejection::Unc);
  return std::string(text);
}

// Folds "." and ".." and repeated separators by text, without asking the disk and without changing
// case: "/a/b/../c//d" becomes "/a/c/d". The top of a drive keeps its separator, "C:\".
std::string normalize_path_text(std::string_view text) {
  const auto p = parse(text);
  std::string out;
  if (p.prefix == PrefixKind::Drive) {
    out = fmt::format("{}:\\", p.drive);
    for (std::size_t i = 0; i < p.normal.size(); ++i) {
      if (i > 0) out += '\\';
      out += p.normal[i];
    }
    return out;
  }
  if (p.prefix == PrefixKind::Rooted) out = "/";
  for (std::size_t i = 0; i < p.normal.size(); ++i) {
    // A relative path keeps the separator it was typed with; a rooted one always gets "/".
    if (i > 0) out += p.prefix == PrefixKind::Rooted ? '/' : p.joiner;
    out += p.normal[i];
  }
  return out;
}

// For names taken as raw bytes: malformed sequences are replaced first, so that such a name still
// gets a key.
PathKey path_key_from_bytes(std::string_view bytes) {
  const std::string owned = lossy(bytes);
  return key_of_text(owned);
}

// Number of components of the deepest home that holds the path, 0 when none does. Pattern checks
// start after them: for "/home/tim/notes" the depth is 2, so the user name "tim" is not mistaken
// for the chat program's folder.
std::size_t home_depth(const PathKey& key, const PathPolicy& policy) {
  std::size_t depth = 0;
  auto consider = [&](const EntryKey& hk) {
    if (hk->contains(key)) depth = std::max(depth, hk->components.size());
  };
  if (!policy.home.empty()) consider(entry_key(policy, &PolicyKeys::home, policy.home));
  for (std::size_t i = 0; i < policy.extra_homes.size(); ++i) {
    const auto& h = policy.extra_homes[i];
    if (!h.empty()) consider(entry_key(policy, &PolicyKeys::extra_homes, i, h));
  }
  return depth;
}

// The first matching rule gives the class, so the order settles which class is reported, not
// whether the path is protected. Places named by the policy are compared with the whole key,
// patterns only with the part below `depth`.
std::optional<ProtectedClass> classify_protected(const PathKey& key, std::size_t depth,
                                                 const PathPolicy& policy) {
  // The exempt folder is lifted out of this one rule only; the checks that follow still apply to
  // it.
  if (!policy.app_data_dir.empty() &&
      entry_key(policy, &PolicyKeys::app_data_dir, policy.app_data_dir)->contains(key) &&
      (policy.app_data_exempt.empty() ||
       !entry_key(policy, &PolicyKeys::app_data_exempt, policy.app_data_exempt)->contains(key))) {
    return ProtectedClass::Tolvane;
  }
  for (std::size_t i = 0; i < policy.protected_targets.size(); ++i) {
    const auto& [cls, loc] = policy.protected_targets[i];
    if (entry_key(policy, &PolicyKeys::protected_targets, i, loc)->contains(key)) return cls;
  }
  const auto r = tail(key.components, depth);
  if (window_match(system_group(), r)) return ProtectedClass::System;
  // Searched for inside each component, since the shadow copy name carries a number at its end.
  for (const auto& c : r) {
    if (c.find("globalroot") != std::string::npos ||
        c.find("harddiskvolumeshadowcopy") != std::string::npos) {
      return ProtectedClass::System;
    }
  }
  if (window_match(credentials_group(), r)) return ProtectedClass::Credentials;
  for (const auto& c : r) {
    for (auto e : kCredentialEndings) {
      if (std::string_view(c).ends_with(e)) return ProtectedClass::Credentials;
    }
    for (auto b : kCredentialBeginnings) {
      if (std::string_view(c).starts_with(b)) return ProtectedClass::Credentials;
    }
  }
  if (window_match(ai_history_group(), r)) return ProtectedClass::AiHistory;
  // Both lists are treated alike. A tool folder that has nothing to say about the path does not
  // end the search: the next folder and then the remaining groups are still tried.
  for (const auto& [list, cached] : {std::pair{&policy.tool_dirs, &PolicyKeys::tool_dirs},
                                     std::pair{&policy.extra_tool_dirs, &PolicyKeys::extra_tool_dirs}}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto& [kind, folder] = (*list)[i];
      const auto fk = entry_key(policy, cached, i, folder);
      if (!fk->contains(key)) continue;
      if (auto c = classify_in_tool_dir(kind, tail(key.components, fk->components.size()))) return c;
    }
  }
  if (window_match(shell_history_group(), r)) return ProtectedClass::ShellHistory;
  if (window_match(recent_group(), r)) return ProtectedClass::Recent;
  if (window_match(wallet_group(), r)) return ProtectedClass::Wallet;
  if (window_match(chat_group(), r)) return ProtectedClass::Chat;
  if (window_match(browser_group(), r)) return ProtectedClass::Browser;
  return std::nullopt;
}

namespace {

// A program root opens configuration files below it, so one that is too wide must not count.
// Refused are the top of the file system, relative paths, and roots holding a home, the
// application data, or a tool or configuration location of the policy.
bool usable_program_root(const PathKey& k, const PathPolicy& policy) {
  if (k.prefix == PrefixKind::Relative || k.components.empty()) return false;
  // Empty policy texts are unset entries and do not count. Otherwise the listed place must not lie
  // at or below the root.
  auto inside = [&](const std::string& p, const EntryKey& pk) { return !p.empty() && k.contains(*pk); };
  if (inside(policy.home, entry_key(policy, &PolicyKeys::home, policy.home)) ||
      inside(policy.app_data_dir, entry_key(policy, &PolicyKeys::app_data_dir, policy.app_data_dir))) {
    return false;
  }
  for (const auto& [list, cached] : {std::pair{&policy.extra_homes, &PolicyKeys::extra_homes},
                                     std::pair{&policy.tool_config_files, &PolicyKeys::tool_config_files},
                                     std::pair{&policy.dev_config_files, &PolicyKeys::dev_config_files},
                                     std::pair{&policy.tool_log_dirs, &PolicyKeys::tool_log_dirs}}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto& p = (*list)[i];
      if (inside(p, entry_key(policy, cached, i, p))) return false;
    }
  }
  for (const auto& [list, cached] : {std::pair{&policy.tool_dirs, &PolicyKeys::tool_dirs},
                                     std::pair{&policy.extra_tool_dirs, &PolicyKeys::extra_tool_dirs}}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const auto& p = (*list)[i].second;
      if (inside(p, entry_key(policy, cached, i, p))) return false;
    }
  }
  for (std::size_t i = 0; i < policy.personal_folders.size(); ++i) {
    const auto& p = policy.personal_folders[i].second;
    const auto pk = entry_key(policy, &PolicyKeys::personal_folders, i, p);
    // Personal folders exclude in both directions: with "/home/u/Documents" listed, neither
    // "/home/u" nor "/home/u/Documents/app" can be a program root.
    if (inside(p, pk) || pk->contains(k)) return false;
  }
  return true;
}

}  // namespace

bool is_usable_program_root(std::string_view folder, const PathPolicy& policy) {
  return usable_program_root(key_of_text(folder), policy);
}

namespace {

// The files that make a folder the data folder of a Tolvane, this one's or
// another's (a second instance, a sandbox, a copy).
constexpr std::array<const char*, 3> kDataFolderMarkers{"config/desktop_state.json", "vault.json",
                                                        "state/snapshots.db"};

// The path lies at or below a folder holding a data folder marker. The
// folders that hold the sandbox home exempt from this instance's own data
// folder are not asked: the instance's own folder is classified by the policy.
template <class DataProbe>
bool inside_data_folder(const Parsed& p, const PathPolicy& policy, const DataProbe& holds_data_marker) {
  const bool exempt = !policy.app_data_exempt.empty();
  // Goes from the path itself up to its first component; the top of the file system is not asked.
  // The path may itself be the data folder, which is why the walk does not begin at its parent.
  for (std::size_t i = p.normal.size(); i >= 1; --i) {
    if (exempt) {
      const std::vector<std::string_view> folder(p.normal.begin(),
                                                 p.normal.begin() + static_cast<std::ptrdiff_t>(i));
      // `contains` includes equality, so the exempt folder itself is skipped along with its
      // parents. Folders below it are still asked, which finds another data folder inside the
      // sandbox.
      if (key_of(p, folder).contains(
              *entry_key(policy, &PolicyKeys::app_data_exempt, policy.app_data_exempt)))
        continue;
    }
    if (holds_data_marker(folder_text(p, i))) return true;
  }
  return false;
}

// `holds_marker(folder)`: the folder holds a browser profile marker file;
// `holds_data_marker(folder)`: it holds a data folder marker file.
template <class MarkerProbe, class DataProbe>
AccessLevel access_level_with(std::string_view text, const PathPolicy& policy,
                              const MarkerProbe& holds_marker, const DataProbe& holds_data_marker) {
  // The repaired text has to outlive `p`, whose components are views into it. From here on the
  // levels are tried from strict to open: first all reasons for 0, then 1, then 2, and 3 when
  // nothing fits.
  const std::string owned = lossy(text);
  const auto p = parse(owned);
  const auto k = key_of(p, p.normal);
  const auto d = home_depth(k, policy);
  if (auto c = classify_protected(k, d, policy)) return {0, static_cast<std::uint8_t>(*c)};
  if (inside_data_folder(p, policy, holds_data_marker))
    return {0, static_cast<std::uint8_t>(ProtectedClass::Tolvane)};
  bool dotdot = false;
  for (auto c : p.raw) dotdot = dotdot || c == "..";
  bool scan = true;
  if (dotdot) {
    // The folded path no longer shows what was passed on the way: "/home/u/.ssh/../x" folds to
    // "/home/u/x". The key of the raw components still holds ".ssh", and the path becomes level 0.
    const auto rk = key_of(p, p.raw);
    if (auto c = classify_protected(rk, home_depth(rk, policy), policy))
      return {0, static_cast<std::uint8_t>(*c)};
  } else {
    for (std::size_t i = 0; i < policy.tool_config_files.size(); ++i) {
      // A configuration file the policy lists by name is spared the marker scan; a file called
      // "Cookies" beside it would otherwise turn it into level 0.
      if (*entry_key(policy, &PolicyKeys::tool_config_files, i, policy.tool_config_files[i]) == k)
        scan = false;
    }
    if (scan && !k.components.empty() && config_named(k.components.back())) {
      for (std::size_t i = 0; i < policy.tool_dirs.size(); ++i) {
        // The same goes for files with a configuration name anywhere below a tool folder. Whether
        // they are open is decided further down; this only turns off the scan.
        if (entry_key(policy, &PolicyKeys::tool_dirs, i, policy.tool_dirs[i].second)->strictly_contains(k))
          scan = false;
      }
    }
  }
  if (scan) {
    const std::size_t n = p.normal.size();
    if (n > d) {
      // Asks each folder from the path upwards and stops below the home, so a marker lying
      // directly in the home does not close the whole home.
      for (std::size_t i = n; i > d; --i) {
        if (holds_marker(folder_text(p, i))) return {0, static_cast<std::uint8_t>(ProtectedClass::Browser)};
      }
    }
    // A path with ".." never reaches the open or personal levels, even if its folded form would;
    // the strictest result short of protected is given.
    if (dotdot) return {3, 0};
  }
  if (!k.components.empty()) {
    // Gates the tool folder and program rules below: "commands/a.md" can be opened,
    // "commands/run.sh" cannot, although both lie below an allowed folder.
    const bool cfg = config_named(k.components.back());
    for (std::size_t i = 0; i < policy.tool_config_files.size(); ++i) {
      if (*entry_key(policy, &PolicyKeys::tool_config_files, i, policy.tool_config_files[i]) == k)
        return {1, kOpenToolConfig};
    }
    if (cfg) {
      for (std::size_t i = 0; i < policy.tool_dirs.size(); ++i) {
        const auto& [kind, folder] = policy.tool_dirs[i];
        const auto fk = entry_key(policy, &PolicyKeys::tool_dirs, i, folder);
        const auto* tk = tool_kind(kind);
        if (tk == nullptr || !fk->contains(k)) continue;
        // The rest of the path after the tool folder is compared with the kind's own list, so
        // being inside the folder is not enough.
        if (allow_matches(*tk, tail(k.components, fk->components.size()))) return {1, kOpenToolConfig};
      }
    }
    for (std::size_t i = 0; i < policy.dev_config_files.size(); ++i) {
      if (*entry_key(policy, &PolicyKeys::dev_config_files, i, policy.dev_config_files[i]) == k)
        return {1, kOpenDevConfig};
    }
    for (std::size_t i = 0; i < policy.tool_log_dirs.size(); ++i) {
      // No configuration suffix is asked for here: whatever lies below a log folder is open, but
      // not the folder itself.
      if (entry_key(policy, &PolicyKeys::tool_log_dirs, i, policy.tool_log_dirs[i])->strictly_contains(k))
        return {1, kOpenToolLog};
    }
    if (cfg) {
      bool program = false;
      for (std::size_t i = 0; i < policy.program_roots.size(); ++i) {
        const auto rk = entry_key(policy, &PolicyKeys::program_roots, i, policy.program_roots[i]);
        // The root is tested again on each use, so a policy filled with an unsuitable root does
        // not open files through it.
        if (rk->strictly_contains(k) && usable_program_root(*rk, policy)) program = true;
      }
      const auto& c = k.components;
      // Exactly "/Applications/<name>.app/Contents/Info.plist"; deeper files in the bundle do not
      // get this opening.
      if (!program && k.prefix == PrefixKind::Rooted && c.size() == 4 && c[0] == "applications" &&
          c[1].ends_with(".app") && c[2] == "contents" && c[3] == "info.plist") {
        program = true;
      }
      if (program) return {1, kOpenProgramFile};
    }
  }
  std::optional<std::pair<std::size_t, std::uint8_t>> best;
  for (std::size_t i = 0; i < policy.personal_folders.size(); ++i) {
    const auto& [kind, folder] = policy.personal_folders[i];
    const auto fk = entry_key(policy, &PolicyKeys::personal_folders, i, folder);
    if (!fk->contains(k)) continue;
    // The deepest folder wins, so with "Documents" and "Documents/work" both listed, a file in the
    // latter gets the latter's kind. At equal depth the later entry replaces the earlier one.
    if (!best || fk->components.size() >= best->first) best = std::pair{fk->components.size(), kind};
  }
  if (best) return {2, best->second};
  return {3, 0};
}

// What `regular_file_marker` answers for each marker name, with the folder
// looked up once instead of once per name. O_PATH needs no read right on the
// folder, just as a stat of a name inside it needs none.
template <std::size_t N>
bool holds_any_regular(const std::string& folder, const std::array<const char*, N>& names) {
  // Fails when the text names a file or nothing at all, which is normal, as the walks above start
  // with the path itself. The answer is then "no marker".
  const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool found = false;
  for (const char* m : names) {
    struct stat st {};
    // Flags of 0 follow a link, so a link to a regular file counts as a marker; a folder with a
    // marker's name does not.
    if (::fstatat(dir, m, &st, 0) == 0 && S_ISREG(st.st_mode)) {
      found = true;
      break;
    }
  }
  ::close(dir);
  return found;
}

bool holds_regular_marker(const std::string& folder) { return holds_any_regular(folder, kProfileMarkers); }

bool holds_regular_data_marker(const std::string& folder) {
  return holds_any_regular(folder, kDataFolderMarkers);
}

// The variant that looks at the real disk, used when resolving and rechecking. `access_level` runs
// the same rules with probes supplied by its caller.
AccessLevel regular_access_level(std::string_view text, const PathPolicy& policy) {
  return access_level_with(text, policy, holds_regular_marker, holds_regular_data_marker);
}

}  // namespace

AccessLevel access_level(std::string_view text, const PathPolicy& policy, const MarkerTest& marker) {
  auto any_of = [&](const std::string& folder, const auto& names) {
    // Without a marker function no folder holds a marker, and the level follows from the text and
    // the policy alone.
    if (!marker) return false;
    for (const char* m : names) {
      if (marker(folder, m)) return true;
    }
    return false;
  };
  return access_level_with(
      text, policy, [&](const std::string& folder) { return any_of(folder, kProfileMarkers); },
      [&](const std::string& folder) { return any_of(folder, kDataFolderMarkers); });
}

bool is_valid_utf8(std::string_view s) { return valid_utf8(s); }

// Call it when the policy is filled. Later edits of the policy stay correct without a second call
// but lose the saving, because the changed texts no longer equal the cached ones.
void cache_policy_keys(PathPolicy& policy) {
  auto entry = [](const std::string& text) { return PolicyKeys::Entry{text, key_of_text(text)}; };
  auto keys = std::make_shared<PolicyKeys>();
  keys->home = entry(policy.home);
  keys->app_data_dir = entry(policy.app_data_dir);
  keys->app_data_exempt = entry(policy.app_data_exempt);
  // Entries are added in the policy's own order, empty ones included; leaving one out would shift
  // the indices `entry_key` relies on.
  for (const auto& [k, f] : policy.personal_folders) keys->personal_folders.push_back(entry(f));
  for (const auto& [k, f] : policy.tool_dirs) keys->tool_dirs.push_back(entry(f));
  for (const auto& f : policy.tool_config_files) keys->tool_config_files.push_back(entry(f));
  for (const auto& f : policy.program_roots) keys->program_roots.push_back(entry(f));
  for (const auto& f : policy.dev_config_files) keys->dev_config_files.push_back(entry(f));
  for (const auto& f : policy.tool_log_dirs) keys->tool_log_dirs.push_back(entry(f));
  for (const auto& f : policy.extra_homes) keys->extra_homes.push_back(entry(f));
  for (const auto& [c, f] : policy.protected_targets) keys->protected_targets.push_back(entry(f));
  for (const auto& [k, f] : policy.extra_tool_dirs) keys->extra_tool_dirs.push_back(entry(f));
  policy.keys = std::move(keys);
}

// The built-in patterns as text, in the order in which `classify_protected` tries them. Name
// endings, key file beginnings and the tool folder rules are not part of the result.
std::vector<std::pair<ProtectedClass, std::vector<std::string>>> protection_pattern_groups() {
  using PC = ProtectedClass;
  const std::pair<PC, const std::vector<Segments>*> groups[] = {{PC::System, &system_group()},
                                                                {PC::Credentials, &credentials_group()},
                                                                {PC::AiHistory, &ai_history_group()},
                                                                {PC::ShellHistory, &shell_history_group()},
                                                                {PC::Recent, &recent_group()},
                                                                {PC::Wallet, &wallet_group()},
                                                                {PC::Chat, &chat_group()},
                                                                {PC::Browser, &browser_group()}};
  std::vector<std::pair<PC, std::vector<std::string>>> out;
  for (const auto& [cls, group] : groups) {
    std::vector<std::string> texts;
    for (const auto& segs : *group) {
      std::string t;
      // Puts the segments back together with "/" between them, so "microsoft" and "vault" give
      // "microsoft/vault".
      for (const auto& s : segs) t += (t.empty() ? "" : "/") + s.text;
      texts.push_back(std::move(t));
    }
    out.emplace_back(cls, std::move(texts));
  }
  return out;
}

// Asks for one name by its full path and follows links. A folder that already ends in "/", such as
// the top of the file system, gets no second one.
bool regular_file_marker(const std::string& folder, std::string_view name) {
  struct stat st {};
  const std::string path =
      folder.ends_with("/") ? folder + std::string(name) : folder + "/" + std::string(name);
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Success does not mean access: a protected path comes back as a result with level 0, and the
// caller has to look at the level. Errors are kept for text that is refused and for paths that
// cannot be found.
std::expected<ResolvedPath, PathRejection> resolve_path_kind(std::string_view text,
                                                             const PathPolicy& policy) {
  // A NUL would cut the text short at the system call: refuse it before any.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(PathRejection::NotFound);
  // Runs on the typed text, because folding would remove some of the forms it refuses, such as a
  // doubled separator at the start.
  if (auto r = check_path_syntax(text)) return std::unexpected(*r);
  const auto normal = normalize_path_text(text);
  const auto canon = canonical_of(normal);
  // A canonical name that is not UTF-8 is reported like a missing one, so `canonical` never holds
  // such text.
  if (!canon || !valid_utf8(*canon)) return std::unexpected(PathRejection::NotFound);
  auto stripped = strip_verbatim_prefix(*canon);
  if (!stripped) return std::unexpected(stripped.error());
  struct stat st {};
  if (::stat(stripped->c_str(), &st) != 0) return std::unexpected(PathRejection::NotFound);
  ResolvedPath r;
  r.canonical = *stripped;
  // The level comes from where the links lead, not from what was typed.
  r.access = regular_access_level(r.canonical, policy);
  // A link out of a protected place is as protected as the place itself.
  // Without a link on the way the literal text is the canonical one, whose
  // key was just classified.
  if (r.access.level != 0 && !(normal == r.canonical && (is_ascii(normal) || lossy(normal) == normal))) {
    // Example: "~/.ssh/notes" linking to "~/public/notes" has an unprotected canonical path, but
    // the typed one matches ".ssh", so the level becomes 0 with the class Credentials.
    if (auto c = classify_text(normal, policy)) r.access = {0, static_cast<std::uint8_t>(*c)};
  }
  // Taken from the same `stat` as the file type. `recheck_identity` compares it with the file it
  // opens later.
  r.identity = identity_of(st);
  r.is_folder = S_ISDIR(st.st_mode);
  r.is_regular_file = S_ISREG(st.st_mode);
  return r;
}

std::expected<ResolvedPath, nlohmann::json> resolve_path(std::string_view text, const PathPolicy& policy) {
  auto r = resolve_path_kind(text, policy);
  if (!r) return std::unexpected(path_error(r.error()));
  return std::move(*r);
}

// Opens a resolved file and makes sure it is still the one that was judged. On success the open
// descriptor belongs to the caller, who must close it and should read through it rather than open
// the path again.
std::expected<int, IdentityError> recheck_identity(const ResolvedPath& resolved, const PathPolicy& policy) {
  if (resolved.access.level == 0) {
    return std::unexpected(IdentityError{
        fmt::format("denied path ({})", class_name(static_cast<ProtectedClass>(resolved.access.detail)))});
  }
  if (!resolved.identity) return std::unexpected(IdentityError{"no file identity"});
  // O_NOFOLLOW fails if the last component has become a link, O_NONBLOCK keeps a pipe without a
  // writer from hanging the call, and O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd =
      ::open(resolved.canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IdentityError{std::strerror(errno)});
  // Each failure after the open goes through here, so the descriptor is not leaked.
  auto fail = [fd](const char* message) {
    ::close(fd);
    return std::unexpected(IdentityError{message});
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("cannot read the open file");
  // O_NOFOLLOW looks at the last component only; resolving the path once more shows a folder
  // further up that has been replaced by a link.
  const auto canon = canonical_of(resolved.canonical);
  if (!canon) return fail("cannot read the open file");
  // Compares the open descriptor, not the path, so the check holds for the very file that will be
  // read.
  if (identity_of(st) != *resolved.identity) return fail("the file changed after it was checked");
  if (!(key_of_text(*canon) == key_of_text(resolved.canonical)))
    return fail("the file moved after it was checked");
  // Level and detail must both be unchanged. A marker file that has appeared in a parent folder
  // since, for instance, moves the path to level 0 and ends here.
  if (!(regular_access_level(*canon, policy) == resolved.access)) {
    return fail("the file's zone changed after it was checked");
  }
  return fd;
}

// Same form as the identity of a resolved path, so the two can be compared. Links are followed;
// nothing is returned for a missing file.
std::optional<std::string> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return identity_of(st);
}

// Shortens paths below the home for showing: "/home/u/docs/a" becomes "~/docs/a" and the home
// itself "~/". The result is for display and has malformed bytes replaced, so it cannot serve to
// open the file.
std::string display_path(std::string_view path, std::string_view home) {
  const auto pc = split_components(path);
  const auto hc = split_components(home);
  const bool rooted = path.starts_with("/") && home.starts_with("/");
  // Compares whole components, so "/home/u2" is not taken for something inside "/home/u". Case
  // counts here, unlike in path keys.
  if (rooted && !hc.empty() && pc.size() >= hc.size() && std::equal(hc.begin(), hc.end(), pc.begin())) {
    std::string out = "~/";
    for (std::size_t i = hc.size(); i < pc.size(); ++i) {
      if (i > hc.size()) out += '/';
      out += pc[i];
    }
    return lossy(out);
  }
  return lossy(path);
}

// `lstat` looks at the link itself, so a link whose target is missing still counts. A path that
// does not exist gives false.
bool is_symlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Compares folded text only: two names for one file through a link are different here. Case is
// ignored only when the environment says Windows.
bool same_path(std::string_view a, std::string_view b, const own_endpoint::ToolEnv& env) {
  const std::string na = normalize_path_text(a);
  const std::string nb = normalize_path_text(b);
  if (env.os == "windows") return lower(na) == lower(nb);
  return na == nb;
}

// True below one of the homes, or for a tool configuration file elsewhere. The first answer
// depends on position alone; the access level is not asked for places below a home.
bool is_edit_location(std::string_view path, const PathPolicy& policy, const own_endpoint::ToolEnv& env) {
  // Path keys compare components lower-cased already.
  auto key = [](std::string_view text) { return key_of_text(lossy(text)); };
  const PathKey target = key(path);
  std::vector<std::string> homes = {env.home.string(), policy.home};
  homes.insert(homes.end(), policy.extra_homes.begin(), policy.extra_homes.end());
  for (const auto& h : homes) {
    // Strict, so a home folder itself is not an edit location by this rule.
    if (!h.empty() && key(h).strictly_contains(target)) return true;
  }
  const auto level = regular_access_level(path, policy);
  return level.level == 1 && level.detail == kOpenToolConfig;
}

namespace {
// Listens to the parser's events and remembers whether an anchor or an alias came by; the content
// itself is ignored.
class AnchorProbe : public YAML::EventHandler {
 public:
  bool found = false;
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t a) override { note(a); }
  // An alias is the use of an anchor and counts whatever its number.
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { found = true; }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t a, const std::string&) override {
    note(a);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t a,
                       YAML::EmitterStyle::value) override {
    note(a);
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t a,
                  YAML::EmitterStyle::value) override {
    note(a);
  }
  void OnMapEnd() override {}

 private:
  void note(YAML::anchor_t a) {
    // The parser reports NullAnchor for nodes that carry none.
    if (a != YAML::NullAnchor) found = true;
  }
};
}  // namespace

// Works on parser events, so no tree is built and aliases are not expanded. Each document in the
// text is checked; empty text has none and gives true.
bool yaml_has_no_anchors(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    AnchorProbe probe;
    while (parser.HandleNextDocument(probe)) {
      if (probe.found) return false;
    }
    return !probe.found;
  } catch (const std::exception&) {
    // Text that cannot be parsed gives false, so a true answer also says that the parser got
    // through to the end.
    return false;
  }
}

// Missing paths and paths that are not absolute get a message of their own, as the caller can
// correct those. The other kinds share one message and differ in the code only.
nlohmann::json path_error(PathRejection kind) {
  const char* code = "not_found";
  const char* message = "this kind of path is not accepted";
  switch (kind) {
    case PathRejection::NotAbsolute:
      return agent::contract::error_value("not_absolute", "give an absolute path");
    case PathRejection::NotFound: return agent::contract::error_value("not_found", "no such file or folder");
    case PathRejection::Unc: code = "unc"; break;
    case PathRejection::VerbatimPrefix: code = "verbatim_prefix"; break;
    case PathRejection::DeviceNamespace: code = "device_namespace"; break;
    case PathRejection::GlobalRoot: code = "global_root"; break;
    case PathRejection::Wsl: code = "wsl"; break;
    case PathRejection::DeviceName: code = "device_name"; break;
    case PathRejection::AlternateStream: code = "alternate_stream"; break;
    case PathRejection::TrailingDotOrSpace: code = "trailing_dot_or_space"; break;
  }
  return agent::contract::error_value(code, message);
}

// Carries no class, so the reply does not tell why the place is protected.
nlohmann::json protected_path_error() {
  return agent::contract::error_value("protected_path",
                                      "this location is protected; its contents are never read");
}

nlohmann::json not_a_file_error() {
  return agent::contract::error_value("not_a_file", "this path is not a regular file");
}

nlohmann::json read_failed_error(std::string_view message) {
  return agent::contract::error_value("read_failed", message);
}

}  // namespace tv4::agent::prepare
