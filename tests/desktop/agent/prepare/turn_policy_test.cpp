// The path policy built for an agent turn: the sandbox home, a home reached
// through a link, protected places moved elsewhere, and moved tool folders.
#include "agent/prepare/turn_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tv4::agent::prepare;

// Plain linear search by ==. For lists of pairs both halves must match, so a right path filed
// under the wrong class or kind counts as absent.
template <class List, class Value>
bool has(const List& list, const Value& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Passing false roots the turn at agent-tools-home inside the data folder. The file in that home
// gets full level 3, while vault.json, one folder up, gets level 0.
TEST(TurnPolicy, SandboxIsRootedAtThePrivateHome) {
  tv4::test::TempDir dir;
  // The temp folder may itself be reached through a link. The policy's paths are compared as text
  // below, so the expected ones must start from the resolved form.
  const fs::path data = fs::canonical(dir.path()) / "data";
  const fs::path home = data / "agent-tools-home";
  fs::create_directories(home / "notes");
  tv4::test::write_file(home / "notes/n.txt", "x");
  tv4::test::write_file(data / "vault.json", "{}");
  const auto env = tv4::agent::prepare::build_turn_environment(data, false, {});
  const auto& p = *env.policy;
  EXPECT_EQ(p.home, home.string());
  EXPECT_EQ(env.env->home, home);
  for (const auto& [kind, f] : p.personal_folders) EXPECT_TRUE(f.starts_with(home.string())) << f;
  for (const auto& [kind, f] : p.tool_dirs) EXPECT_TRUE(f.starts_with(home.string())) << f;
  EXPECT_EQ(p.program_roots, std::vector<std::string>{(home / "AppData/Local/Programs").string()});
  EXPECT_TRUE(p.extra_homes.empty());
  EXPECT_TRUE(p.protected_targets.empty());
  EXPECT_EQ(resolve_path_kind((home / "notes/n.txt").string(), p)->access, (AccessLevel{3, 0}));
  EXPECT_EQ(resolve_path_kind((data / "vault.json").string(), p)->access.level, 0);
}

// Passing true takes the home from HOME. The policy stores the link's target as the home and keeps
// the link's own spelling in extra_homes, so both forms are recognised.
TEST(TurnPolicy, RealHomeLinksAndMovedFolders) {
  tv4::test::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path real_home = root / "real-home";
  const fs::path other_disk = root / "disk";
  fs::create_directories(real_home);
  fs::create_directories(other_disk / "keys");
  fs::create_directories(root / "codex");
  fs::create_directory_symlink(real_home, root / "home-link");
  // The .ssh folder of the home is a link to another place, so its contents can also be named by a
  // path that has no .ssh in it.
  fs::create_directory_symlink(other_disk / "keys", real_home / ".ssh");
  tv4::test::write_file(other_disk / "keys/id", "k");
  tv4::test::ScopedEnv home_var("HOME", (root / "home-link").string());
  tv4::test::ScopedEnv codex("CODEX_HOME", (root / "codex").string());
  // This variable leads back to the home through the link. Accepting it would make the whole home
  // a tool folder of kind 0, which the loop below rules out.
  tv4::test::ScopedEnv claude("CLAUDE_CONFIG_DIR", (root / "home-link").string());
  const auto env = tv4::agent::prepare::build_turn_environment(root / "data", true, {});
  const auto& p = *env.policy;
  EXPECT_EQ(p.home, real_home.string());
  EXPECT_TRUE(has(p.extra_homes, (root / "home-link").string()));
  EXPECT_TRUE(
      has(p.protected_targets, std::pair{ProtectedClass::Credentials, (other_disk / "keys").string()}));
  EXPECT_TRUE(has(p.extra_tool_dirs, std::pair{std::uint8_t{1}, (root / "codex").string()}));
  // A configuration folder that is the home itself adds nothing.
  for (const auto& [kind, f] : p.extra_tool_dirs) EXPECT_NE(kind, 0) << f;
  // The path given is the one on the other disk, so the refusal has to come from the resolved
  // target recorded in protected_targets.
  EXPECT_EQ(resolve_path_kind((other_disk / "keys/id").string(), p)->access.level, 0);
  // Written through either form of the home, a path gets the same depth.
  EXPECT_EQ(home_depth(path_key_from_bytes((root / "home-link/x").string()), p),
            home_depth(path_key_from_bytes((real_home / "x").string()), p));
}

TEST(TurnPolicy, AddToolDirAndProgramRoots) {
  // Of the three roots offered, "/" and the home itself are dropped because they would cover far
  // too much. "/opt/app" stays, and the home's own Programs folder is appended after it.
  auto p = build_path_policy("/h/me", "/h/me/.local/share/tolvane", {"/", "/h/me", "/opt/app"});
  EXPECT_EQ(p.program_roots, (std::vector<std::string>{"/opt/app", "/h/me/AppData/Local/Programs"}));
  const auto before = p.extra_tool_dirs.size();
  // None of these three calls may grow the list: the first path is relative, the second contains
  // the home, and the third is the home's standard tool folder, already in tool_dirs.
  add_tool_dir(p, 0, "relative/dir");
  add_tool_dir(p, 0, "/h");
  add_tool_dir(p, 0, "/h/me/.claude");
  EXPECT_EQ(p.extra_tool_dirs.size(), before);
  add_tool_dir(p, 1, "/srv/codex");
  EXPECT_TRUE(has(p.extra_tool_dirs, std::pair{std::uint8_t{1}, std::string("/srv/codex")}));
  // Allowlists apply only inside the home's tool folders; protected parts anywhere.
  EXPECT_EQ(access_level("/srv/codex/config.toml", p, {}), (AccessLevel{3, 0}));
  EXPECT_EQ(access_level("/srv/codex/sessions/a.jsonl", p, {}).level, 0);
  // For a path that does not exist, canonical_text hands back its input, while canonical_if_moved
  // reports nothing because there is no different location.
  EXPECT_EQ(canonical_text("/no/such/place"), "/no/such/place");
  EXPECT_EQ(canonical_if_moved("/no/such/place"), std::nullopt);
}

// access_level has to read the policy's entries at the time of the call. Anything worked out while
// building and then reused would give the old answers for the edited policy.
TEST(TurnPolicy, EntriesChangedAfterBuildingCount) {
  auto p = build_path_policy("/h/me", "/h/me/.local/share/tolvane", {});
  // The copy must be taken before the edits below, since it supplies the "built" column.
  const auto as_built = p;
  const std::string sandbox_file = "/h/me/.local/share/tolvane/agent-tools-home/n.txt";
  p.app_data_exempt = "/h/me/.local/share/tolvane/agent-tools-home";
  p.tool_dirs.at(0) = {0, "/srv/claude"};
  p.personal_folders.at(1) = {1, "/h/me/Papers"};
  const struct {
    const char* path;
    AccessLevel built, changed;
  } cases[] = {
      {sandbox_file.c_str(), {0, static_cast<std::uint8_t>(ProtectedClass::Tolvane)}, {3, 0}},
      {"/h/me/.claude/settings.json", {1, kOpenToolConfig}, {3, 0}},
      {"/srv/claude/settings.json", {3, 0}, {1, kOpenToolConfig}},
      {"/srv/claude/projects/a.jsonl", {3, 0}, {0, static_cast<std::uint8_t>(ProtectedClass::AiHistory)}},
      {"/h/me/Documents/a.txt", {2, 1}, {3, 0}},
      {"/h/me/Papers/a.txt", {3, 0}, {2, 1}},
  };
  // Each path is checked against both policies. Moving tool folder 0 to /srv/claude, for example,
  // lifts /h/me/.claude/settings.json from level 1 to 3 and lowers /srv/claude/projects/a.jsonl
  // from 3 to 0.
  for (const auto& c : cases) {
    EXPECT_EQ(access_level(c.path, as_built, {}), c.built) << c.path;
    EXPECT_EQ(access_level(c.path, p, {}), c.changed) << c.path;
  }
}

}  // namespace
