/*
 * Builds the path policy and tool environment for an agent turn. Fixed tables of home-relative
 * places are joined to a home folder to fill the policy's lists; in real mode, links are then
 * resolved so that a place reached through a link is listed under its target too.
 * build_turn_environment creates the environment first, because turn_path_policy reads the tools'
 * configuration folders from it. Each stage that changes a policy ends by caching its keys again,
 * so an edit added later has to do the same.
 */
#include "agent/prepare/turn_policy.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "agent/tools/installed_apps.hpp"
#include "platform/locations.hpp"

namespace tv4::agent::prepare {

namespace {

// Videos and Movies share kind 4, so both names count as one kind. Nothing checks that the folders
// exist, so both are listed on each system.
constexpr std::array<std::pair<std::uint8_t, std::string_view>, 8> kPersonal{{{0, "Desktop"},
                                                                              {1, "Documents"},
                                                                              {2, "Downloads"},
                                                                              {3, "Pictures"},
                                                                              {4, "Videos"},
                                                                              {4, "Movies"},
                                                                              {5, "Music"},
                                                                              {6, "OneDrive"}}};
using platform::Os;

// Desktop applications keep their settings below a base folder of the home
// that differs by system (platform::app_config_base_in_home). Rows name the
// systems whose base they apply to; a macOS row is used only on macOS. The
// Windows rows stay everywhere: a Windows home copied over keeps its tools.
enum SystemBits : std::uint8_t { kWin = 1, kMac = 2, kLinux = 4, kAll = 7 };
constexpr Os kBaseOrder[] = {Os::windows, Os::macos, Os::linux_os};

constexpr std::uint8_t bit_of(Os os) {
  switch (os) {
    case Os::windows: return kWin;
    case Os::macos: return kMac;
    case Os::linux_os: return kLinux;
  }
  return kLinux;
}

// The Linux base, like the Windows one, is accepted on any system. A mask of kWin | kMac is 3, and
// 3 & 4 is 0, so such a row never yields a path below the Linux base.
bool base_applies(Os base, std::uint8_t systems) {
  if ((systems & bit_of(base)) == 0) return false;
  return base != Os::macos || platform::current_os() == Os::macos;
}

std::string base_join(Os base, std::string_view rel) {
  return std::string(platform::app_config_base_in_home(base)) + "/" + std::string(rel);
}

struct AppDirRow {
  std::uint8_t kind;
  std::string_view folder;
};
constexpr AppDirRow kAppToolDirs[] = {{6, "Claude"}, {7, "Cursor"}, {8, "CherryStudio"}};
// Kinds 0 and 1 must stay in step with the literal kinds turn_path_policy passes to add_tool_dir
// for the Claude and Codex folders. The numbering continues at 6 in kAppToolDirs.
constexpr std::array<std::pair<std::uint8_t, std::string_view>, 6> kToolDirs{{
    {0, ".claude"},
    {1, ".codex"},
    {2, ".cursor"},
    {3, ".config/opencode"},
    {4, ".cc-switch"},
    {5, ".magpie"},
}};

struct AppFileRow {
  std::string_view file;
  std::uint8_t systems;
};
constexpr std::array<std::string_view, 2> kToolConfigFiles{".openclaw/openclaw.json",
                                                           ".openclaw/config.json"};
constexpr AppFileRow kAppToolConfigFiles[] = {
    {"Code/User/settings.json", kAll},
    {"Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json", kAll},
    {"Zed/settings.json", kWin},               // Zed's Linux and macOS folder is .config/zed (below)
    {"Trae/User/settings.json", kWin | kMac},  // TRAE has no Linux build
    {"Trae CN/User/settings.json", kWin | kMac},
};
constexpr std::array<std::string_view, 1> kZedFiles{".config/zed/settings.json"};
constexpr std::array<std::string_view, 8> kDevConfigFiles{
    ".npmrc",      "AppData/Roaming/npm/etc/npmrc", ".gitconfig",    ".config/git/config",
    "pip/pip.ini", "AppData/Roaming/pip/pip.ini",   ".pip/pip.conf", ".config/pip/pip.conf"};
constexpr AppFileRow kAppDevConfigFiles[] = {{"pip/pip.conf", kMac}};
constexpr std::array<std::string_view, 2> kToolLogDirs{".npm/_logs", "AppData/Local/npm-cache/_logs"};

// Where protected places may sit below the home, by system.
std::vector<std::string> protection_prefixes() {
  std::vector<std::string> out{
      "", "AppData", "AppData/Roaming", "AppData/Local", "AppData/Roaming/Microsoft/Windows", "Documents"};
  if (platform::current_os() == Os::macos) {
    // For a base of the form "A/B" this adds "A" and then "A/B", so places directly below the
    // parent folder are probed as well.
    const std::string support(platform::app_config_base_in_home(Os::macos));
    out.push_back(support.substr(0, support.find('/')));
    out.push_back(support);
  }
  out.push_back(".config");
  out.push_back(".local/share");
  return out;
}

// Appends the segments of rel one by one and skips empty ones: "/home/u" with "a//b/" gives
// "/home/u/a/b", and an empty rel returns the base unchanged. The work is purely on text, so ".."
// and links stay as they are.
std::string join(std::string_view base, std::string_view rel) {
  std::string out(base);
  std::size_t i = 0;
  while (i <= rel.size()) {
    const auto j = std::min(rel.find('/', i), rel.size());
    if (j > i) {
      if (!out.ends_with("/")) out += '/';
      out += rel.substr(i, j - i);
    }
    i = j + 1;
  }
  return out;
}

// The check receives the whole policy, so this runs again after homes or tool folders are added. A
// root dropped once is not brought back by a later run.
void keep_usable_roots(PathPolicy& p) {
  std::vector<std::string> kept;
  for (auto& r : p.program_roots) {
    if (is_usable_program_root(r, p)) kept.push_back(std::move(r));
  }
  p.program_roots = std::move(kept);
}

}  // namespace

PathPolicy build_path_policy(std::string_view home, std::string_view app_data_dir,
                             const std::vector<std::string>& program_folders) {
  PathPolicy p;
  p.home = std::string(home);
  p.app_data_dir = std::string(app_data_dir);
  for (const auto& [k, f] : kPersonal) p.personal_folders.emplace_back(k, join(home, f));
  for (const auto& [k, f] : kToolDirs) p.tool_dirs.emplace_back(k, join(home, f));
  // On macOS all three bases apply, giving 9 application folders on top of the 6 from kToolDirs;
  // elsewhere the macOS base drops out and 6 are added.
  for (Os base : kBaseOrder) {
    for (const auto& row : kAppToolDirs) {
      if (base_applies(base, kAll))
        p.tool_dirs.emplace_back(row.kind, join(home, base_join(base, row.folder)));
    }
  }
  for (auto f : kToolConfigFiles) p.tool_config_files.push_back(join(home, f));
  for (const auto& row : kAppToolConfigFiles) {
    for (Os base : kBaseOrder) {
      if (base_applies(base, row.systems))
        p.tool_config_files.push_back(join(home, base_join(base, row.file)));
    }
  }
  for (auto f : kZedFiles) p.tool_config_files.push_back(join(home, f));
  for (auto f : kDevConfigFiles) p.dev_config_files.push_back(join(home, f));
  for (const auto& row : kAppDevConfigFiles) {
    for (Os base : kBaseOrder) {
      if (base_applies(base, row.systems))
        p.dev_config_files.push_back(join(home, base_join(base, row.file)));
    }
  }
  for (auto f : kToolLogDirs) p.tool_log_dirs.push_back(join(home, f));
  p.program_roots = program_folders;
  p.program_roots.push_back(join(home, "AppData/Local/Programs"));
  // Runs after the home and tool folders are filled in, since roots are judged against them.
  // Caching comes last so that the keys match the filtered lists.
  keep_usable_roots(p);
  cache_policy_keys(p);
  return p;
}

// Resolves links through the file system and falls back to the input text when that fails, for
// example for a missing path or a result that is not valid UTF-8. Callers therefore cannot tell a
// failure from a path that was already canonical.
std::string canonical_text(std::string_view text) {
  // An embedded NUL would end the C string early, and realpath would resolve a shorter, different
  // path.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::string(text);
  char* r = ::realpath(std::string(text).c_str(), nullptr);
  if (r == nullptr) return std::string(text);
  std::string out(r);
  std::free(r);
  if (is_valid_utf8(out)) {
    auto stripped = strip_verbatim_prefix(out);
    if (stripped) return *stripped;
  }
  return std::string(text);
}

// Compares path keys, not raw text, so a difference in spelling that the keys ignore does not
// count as a move. A path that cannot be resolved comes back unchanged from canonical_text and so
// gives nullopt.
std::optional<std::string> canonical_if_moved(std::string_view text) {
  const auto c = canonical_text(text);
  if (path_key_from_bytes(c) == path_key_from_bytes(text)) return std::nullopt;
  return c;
}

// Registers a configured tool folder under both its resolved and its given spelling. With home
// "/home/u" and "/home/u/t" linking to "/data/t", both paths end up in extra_tool_dirs; a folder
// already listed in both spellings adds nothing.
void add_tool_dir(PathPolicy& policy, std::uint8_t kind, std::string_view folder) {
  const auto fk = path_key_from_bytes(folder);
  if (fk.prefix == PrefixKind::Relative || fk.components.empty()) return;
  const auto c = canonical_text(folder);
  const auto ck = path_key_from_bytes(c);
  std::vector<PathKey> homes{path_key_from_bytes(policy.home)};
  for (const auto& h : policy.extra_homes) homes.push_back(path_key_from_bytes(h));
  for (const auto& h : homes) {
    // A folder that contains a home is refused, as it would turn the user's whole home into a tool
    // folder. The resolved path is tested too, because a harmless-looking name may link to the
    // home.
    if (fk.contains(h) || ck.contains(h)) return;
  }
  // Looks in both lists at call time and ignores the kind, so a folder keeps the kind it was first
  // listed with. The second call below also sees an entry added just before it, which prevents a
  // double entry when both spellings are equal.
  auto known = [&](const PathKey& k) {
    for (const auto* list : {&policy.tool_dirs, &policy.extra_tool_dirs}) {
      for (const auto& [kd, f] : *list) {
        if (path_key_from_bytes(f) == k) return true;
      }
    }
    return false;
  };
  if (!known(ck)) {
    bool inside_home = false;
    for (const auto& h : homes) inside_home = inside_home || h.strictly_contains(ck);
    (inside_home ? policy.tool_dirs : policy.extra_tool_dirs).emplace_back(kind, c);
  }
  if (!known(fk)) policy.extra_tool_dirs.emplace_back(kind, std::string(folder));
  keep_usable_roots(policy);
  cache_policy_keys(policy);
}

PathPolicy turn_path_policy(const std::filesystem::path& app_data_dir, bool real_env,
                            const own_endpoint::ToolEnv& env,
                            const std::vector<std::string>& program_folders) {
  const std::string data = app_data_dir.string();
  PathPolicy p;
  if (!real_env) {
    // The sandbox home must be the same folder that build_turn_environment gives to
    // sandbox_tool_environment. HOME and program_folders are not used in this mode.
    const std::string home = join(data, kSandboxHomeName);
    p = build_path_policy(home, data, {});
    p.app_data_exempt = home;
    cache_policy_keys(p);
  } else {
    std::vector<std::string> programs;
    for (const auto& f : program_folders) {
      if (f.empty() || !f.starts_with("/") || check_path_syntax(f)) continue;
      // Duplicates are removed after resolving, so two links to one folder leave a single program
      // root.
      const auto c = canonical_text(f);
      if (std::find(programs.begin(), programs.end(), c) == programs.end()) programs.push_back(c);
    }
    const char* h = std::getenv("HOME");
    // An unset HOME becomes empty text, because a std::string must not be built from a null
    // pointer.
    const std::string literal = h ? h : "";
    const std::string home = canonical_text(literal);
    p = build_path_policy(home, data, programs);
    const std::vector<std::string> prefixes = protection_prefixes();
    for (const auto& [cls, patterns] : protection_pattern_groups()) {
      for (const auto& pattern : patterns) {
        // Patterns with a wildcard are skipped, since realpath takes a literal path and cannot
        // expand them.
        if (pattern.find('*') != std::string_view::npos) continue;
        for (const auto& prefix : prefixes) {
          // The home is already canonical here, so a move means a link below it. If ".config/x"
          // links to "/mnt/x", then "/mnt/x" is protected under the same class as the pattern; a
          // place that does not exist adds nothing.
          if (auto moved = canonical_if_moved(join(join(home, prefix), pattern))) {
            p.protected_targets.emplace_back(cls, *moved);
          }
        }
      }
    }
    if (auto moved = canonical_if_moved(data))
      p.protected_targets.emplace_back(ProtectedClass::Tolvane, *moved);
    for (const auto& [kind, folder] : std::vector(p.tool_dirs)) {
      if (auto moved = canonical_if_moved(folder)) p.extra_tool_dirs.emplace_back(kind, *moved);
    }
    // Keeps the unresolved spelling of a linked home. It has to be stored before the add_tool_dir
    // calls below, which compare folders with these extra homes too.
    if (!(path_key_from_bytes(literal) == path_key_from_bytes(home))) p.extra_homes.push_back(literal);
    keep_usable_roots(p);
    cache_policy_keys(p);
  }
  add_tool_dir(p, 0, own_endpoint::claude_config_dir(env).string());
  add_tool_dir(p, 1, own_endpoint::codex_home(env).string());
  return p;
}

}  // namespace tv4::agent::prepare

namespace tv4::agent::prepare {

TurnEnvironment build_turn_environment(const std::filesystem::path& app_data_dir, bool real_env,
                                       std::map<std::string, state::DetectedHostTool> detected_tools) {
  auto env = std::make_shared<own_endpoint::ToolEnv>(
      real_env ? own_endpoint::process_tool_environment()
               : own_endpoint::sandbox_tool_environment(app_data_dir /
                                                        std::string(agent::prepare::kSandboxHomeName)));
  // The installed application bundles are the turn's program folders.
  std::vector<std::string> program_folders;
  // Sandbox turns skip the search for installed applications and pass an empty list. Duplicates
  // are compared as text here; turn_path_policy compares them again once links are resolved.
  if (real_env) {
    for (const auto& app : agent::tools::apps::list_installed_apps(env->home.string())) {
      if (!app.bundle_path) continue;
      auto folder = app.bundle_path->string();
      if (folder.empty() || !folder.starts_with("/") ||
          std::find(program_folders.begin(), program_folders.end(), folder) != program_folders.end()) {
        continue;
      }
      program_folders.push_back(std::move(folder));
    }
  }
  auto policy = std::make_shared<agent::prepare::PathPolicy>(
      agent::prepare::turn_path_policy(app_data_dir, real_env, *env, program_folders));
  // The pointers become pointers to const on return, so the calls of a turn can share these
  // objects without changing them.
  return {std::move(policy), std::move(env),
          std::make_shared<const std::map<std::string, state::DetectedHostTool>>(std::move(detected_tools))};
}

}  // namespace tv4::agent::prepare
