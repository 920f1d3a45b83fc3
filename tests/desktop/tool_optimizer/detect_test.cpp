/*
 * Checks how a tool is found on the machine and what is read from it: the search for its program,
 * the version it prints, its configuration path and the traces it leaves in the home directory.
 * Programs are short shell scripts inside a FakeMachine, so the search and the process handling
 * run for real. Environment variables are changed through scoped objects, which undo the change in
 * reverse order of declaration. Version parsing, language choice and package names are tested as
 * plain functions at the end.
 */
#include "tool_optimizer/detect.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "desktop/tool_optimizer/fixture.hpp"
#include "i18n/text.hpp"

namespace tv4::tool_optimizer {
namespace {

namespace fs = std::filesystem;
using test::FakeMachine;

// The order is part of the test: within one directory the names are tried from left to right, so
// claude.cmd is found before claude.
constexpr std::string_view kClaude[] = {"claude.cmd", "claude.exe", "claude"};
constexpr std::string_view kVersion[] = {"--version"};

TEST(ToolSearch, FollowsTheDirectoryOrderAndTheNameOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // directory key, file name
    std::vector<std::string> path_dirs;                      // directory keys; "" an empty entry
    std::string expect;                                      // "dir/name" or empty
  };
  // The directory outranks the name: a plain claude in an earlier directory beats claude.cmd in a
  // later one. PATH comes first, and the known install places are searched when it has no match.
  const std::vector<Case> cases = {
      {"first PATH dir wins", {{"a", "claude"}, {"b", "claude"}}, {"a", "b"}, "a/claude"},
      {"PATH before npm-global", {{"npm", "claude"}, {"b", "claude"}}, {"b"}, "b/claude"},
      {"npm-global when PATH lacks it", {{"npm", "claude"}}, {"a"}, "npm/claude"},
      {"nvm version dir", {{"nvm", "claude"}}, {"a"}, "nvm/claude"},
      {"application shims", {{"shims", "claude"}}, {"a"}, "shims/claude"},
      {"cmd before plain in one dir", {{"a", "claude"}, {"a", "claude.cmd"}}, {"a"}, "a/claude.cmd"},
      {"earlier dir beats a better name", {{"a", "claude"}, {"b", "claude.cmd"}}, {"a", "b"}, "a/claude"},
      {"relative and empty entries skipped", {{"rel", "claude"}}, {"rel", "", ""}, ""},
      {"nothing anywhere", {}, {"a", "b"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMachine m;
    // Built anew for each case, since the paths lie under that case's machine. The "rel" entry
    // leads to a directory that really holds the program, so only its relative form can be the
    // reason for skipping it.
    const std::map<std::string, fs::path> dirs = {
        {"a", m.root / "a"},
        {"b", m.root / "b"},
        {"npm", m.home / ".npm-global" / "bin"},
        {"nvm", m.home / ".nvm" / "versions" / "node" / "v20.11.0" / "bin"},
        {"shims", m.root / "data" / "sandbox" / "shims"},
        {"rel", fs::relative(m.root / "rel", fs::current_path())},
    };
    for (const auto& [dir, file] : c.files) m.add_program(dirs.at(dir), file, "echo 1.0.0");
    std::string path;
    // An empty key still adds its separator: {"rel", "", ""} becomes the relative path followed by
    // "::", which is one relative and two empty entries.
    for (std::size_t i = 0; i < c.path_dirs.size(); ++i) {
      if (i > 0) path += ':';
      if (!c.path_dirs[i].empty()) path += dirs.at(c.path_dirs[i]).string();
    }
    // Declared after the machine, so this PATH is undone before the machine is taken down.
    test::ScopedEnv path_env("PATH", path);
    const auto found = find_tool_binary(kClaude);
    if (c.expect.empty()) {
      // The message is evaluated only if the check fails, that is, when there is a path to print.
      EXPECT_FALSE(found) << *found;
      continue;
    }
    const auto slash = c.expect.find('/');
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, dirs.at(c.expect.substr(0, slash)) / c.expect.substr(slash + 1));
  }
}

TEST(ToolVersion, ReadsTheFirstVersionLikeToken) {
  struct Case {
    const char* body;
    bool installed;
    std::optional<std::string> version;
  };
  // Brackets, commas and leading v's around a token are removed, and a "+build" part is cut off,
  // while a "-beta.1" suffix stays. Error output is searched as well. A program that exits with an
  // error or is killed counts as installed but has no version, even if it printed 3.1.4 first.
  const std::vector<Case> cases = {
      {"echo '2.0.14 (Claude Code)'", true, "2.0.14"},
      {"echo 'codex-cli 0.46.0'", true, "0.46.0"},
      {"echo 'Aider v0.86.1'", true, "0.86.1"},
      {"echo '1.4.0+build7'", true, "1.4.0"},
      {"echo 'tool (vv1.2.3-beta.1, linux)'", true, "1.2.3-beta.1"},
      {"echo 'build .5 x1.2 3.y'", true, std::nullopt},
      {"echo 'Version 7.1' >&2", true, "7.1"},
      {"echo 'no version here'", true, std::nullopt},
      {"echo '3.1.4'; exit 1", true, std::nullopt},
      {"kill -9 $$", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    FakeMachine m;
    m.add_program("claude", c.body);
    const auto det = detect_tool(kClaude, kVersion);
    EXPECT_EQ(det.installed, c.installed);
    EXPECT_EQ(det.version, c.version);
  }
}

TEST(ToolVersion, MissingProgramIsNotInstalled) {
  FakeMachine m;
  const auto det = detect_tool(kClaude, kVersion);
  EXPECT_FALSE(det.installed);
  EXPECT_FALSE(det.version);
}

TEST(ToolVersion, HungProgramIsStoppedWithItsGroupAtTheLimit) {
  FakeMachine m;
  // The background child would create this file after 12 seconds. The script uses absolute paths
  // for its commands because PATH holds nothing but the machine's own program directory.
  const auto marker = m.root / "survivor";
  // A background child of the version command must die with it.
  m.add_program("claude", "(/bin/sleep 12; /usr/bin/touch " + marker.string() + ") & /bin/sleep 30");
  const auto start = std::chrono::steady_clock::now();
  const auto det = detect_tool(kClaude, kVersion);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(det.installed);
  EXPECT_FALSE(det.version);
  // The limit is about ten seconds. The program would run for 30, so returning within this window
  // shows that it was stopped.
  EXPECT_GE(took, std::chrono::milliseconds(9'900));
  EXPECT_LT(took, std::chrono::milliseconds(11'500));
  // At least 9.9 seconds have passed, and 2.5 more go beyond the 12 the child needs. If it had
  // survived, the file would exist by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2'500));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(ToolVersion, ProgramStartsWithItsDirectoryOnPath) {
  FakeMachine m;
  // The tool finds a helper next to itself only through PATH.
  m.add_program(m.home / ".npm-global" / "bin", "helper", "echo 4.5.6");
  // This directory is searched for tools but is not on PATH, so the helper can be found only if
  // detection adds the directory for the child process.
  m.add_program(m.home / ".npm-global" / "bin", "claude", "helper");
  EXPECT_EQ(detect_tool(kClaude, kVersion).version, "4.5.6");

  const auto on_path = m.add_program("claude", "echo 1.0.0");
  // No new PATH is needed when the directory is already on it.
  EXPECT_FALSE(path_with_tool_dir(on_path));
  const auto elsewhere = m.root / "opt" / "claude";
  // The tool's directory goes in front of the existing entries.
  EXPECT_EQ(path_with_tool_dir(elsewhere), (m.root / "opt").string() + ":" + m.bin.string());
  // A colon separates PATH entries, so a directory with one in its name cannot be added.
  EXPECT_FALSE(path_with_tool_dir(m.root / "we:ird" / "claude"));
  EXPECT_FALSE(path_env_text("/a:\xff\xfe"));
}

TEST(ToolConfig, PathsAndFootprints) {
  struct Case {
    const char* tool;
    std::vector<std::string> files;  // relative to home; a trailing '/' makes a directory
    std::string display;
    bool footprint;
  };
  // What counts as a trace differs by tool. An empty directory is enough for codex and openclaw,
  // but not for gemini or aider, and cursor's own directory does not count either. For opencode
  // the file that exists decides the path, with opencode.jsonc ahead of config.json and
  // opencode.json as the default.
  const std::vector<Case> cases = {
      {"claude-code", {}, "~/.claude/settings.json", false},
      {"claude-code", {".claude.json"}, "~/.claude/settings.json", true},
      {"codex-cli", {".codex/"}, "~/.codex/config.toml", true},
      {"gemini-cli", {".gemini/"}, "~/.gemini/settings.json", false},
      {"gemini-cli", {".gemini/oauth_creds.json"}, "~/.gemini/settings.json", true},
      {"opencode", {}, "~/.config/opencode/opencode.json", false},
      {"opencode",
       {".config/opencode/opencode.jsonc", ".config/opencode/config.json"},
       "~/.config/opencode/opencode.jsonc",
       true},
      {"opencode", {".config/opencode/config.json"}, "~/.config/opencode/config.json", true},
      {"openclaw", {".openclaw/"}, "~/.openclaw/openclaw.json", true},
      {"aider", {".aider/"}, "~/.aider.conf.yml", false},
      {"aider", {".aider.conf.yml"}, "~/.aider.conf.yml", true},
      {"cursor", {".cursor/"}, "~/.tolvane/cursor.json", false},
      {"cursor", {".tolvane/cursor.json"}, "~/.tolvane/cursor.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.display);
    FakeMachine m;
    for (const auto& f : c.files) {
      if (f.ends_with('/')) {
        fs::create_directories(m.home / f);
      } else {
        m.put(f, "{}");
      }
    }
    const auto loc = tool_config_path(m.home, c.tool);
    EXPECT_EQ(loc.display_path, c.display);
    // Dropping the two characters "~/" from the display path gives the part below the home
    // directory, so both paths must name the same file.
    EXPECT_EQ(loc.full_path, m.home / c.display.substr(2));
    EXPECT_EQ(tool_footprint_exists(m.home, c.tool), c.footprint);
  }
}

TEST(ToolHome, FallsBackToTheTemporaryDirectory) {
  // A HOME of blanks counts as unset and the next variable is used. That value is returned as it
  // stands, with its outer spaces.
  test::ScopedEnv home("HOME", "  ");
  test::ScopedEnv profile("USERPROFILE", " /users/ann ");
  EXPECT_EQ(home_dir(), " /users/ann ");
  EXPECT_FALSE(home_is_fallback());
  // Nested over the earlier change of the same variable. With neither variable usable, the
  // temporary directory takes over and is reported as a fallback.
  test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
  test::ScopedEnv tmp("TMPDIR", "/var/tmp");
  EXPECT_EQ(home_dir(), "/var/tmp");
  EXPECT_TRUE(home_is_fallback());
}

TEST(VersionNumbers, ParseAndOrder) {
  // Missing parts become zero, so "2" is 2.0.0, and a fourth part is ignored. Each part needs a
  // leading number, so "1.x" and "1..2" are rejected. 18446744073709551616 is one more than 64
  // bits can hold and gives no version instead of wrapping to zero.
  const std::vector<std::pair<std::string, std::optional<VersionTriple>>> cases = {
      {"2.0.14", VersionTriple{2, 0, 14}},
      {"v2.1", VersionTriple{2, 1, 0}},
      {"2", VersionTriple{2, 0, 0}},
      {" vv1.2.3-beta.1 ", VersionTriple{1, 2, 3}},
      {"0.46.0-alpha", VersionTriple{0, 46, 0}},
      {"1.2.3.4", VersionTriple{1, 2, 3}},
      {"", std::nullopt},
      {"beta", std::nullopt},
      {"1.x", std::nullopt},
      {"1..2", std::nullopt},
      {"18446744073709551616.0", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_version(text), want) << text;
  // Compared as text, "1.2.9" would be the larger one.
  EXPECT_GT(parse_version("1.2.10"), parse_version("1.2.9"));
}

TEST(ToolTexts, LanguageAndOpencodePackage) {
  // An empty language means Chinese and an unlisted one such as "de" means English. Separator and
  // case do not matter for "zh_hk", and Ukrainian gets the Russian text.
  EXPECT_EQ(i18n::lang_text("", "zh", "tw", "en", "ja", "ko", "ru"), "zh");
  EXPECT_EQ(i18n::lang_text("zh_hk", "zh", "tw", "en", "ja", "ko", "ru"), "tw");
  EXPECT_EQ(i18n::lang_text("uk", "zh", "tw", "en", "ja", "ko", "ru"), "ru");
  EXPECT_EQ(i18n::lang_text("de", "zh", "tw", "en", "ja", "ko", "ru"), "en");

  EXPECT_EQ(opencode_upgrade_command(kOpencodeCli, "en"), "npm install -g @opencode/cli@latest");
  // An unprobed opencode falls back to opencode-ai, and the probe code has no effect on other
  // tools. A tool without an npm package, even an unknown one, is a success holding an empty
  // value, which is why the outer result is checked before the inner one.
  const std::vector<std::tuple<std::string, std::uint8_t, std::optional<std::string>>> packages = {
      {"opencode", kOpencodeCli, "@opencode/cli"},     {"opencode", kOpencodeAi, "opencode-ai"},
      {"opencode", kOpencodeNotProbed, "opencode-ai"}, {"codex-cli", kOpencodeCli, "@openai/codex"},
      {"aider", kOpencodeNotProbed, std::nullopt},     {"nope", kOpencodeNotProbed, std::nullopt},
  };
  for (const auto& [tool, code, want] : packages) {
    const auto got = npm_package_for(tool, code, "en");
    ASSERT_TRUE(got) << tool;
    EXPECT_EQ(*got, want) << tool;
  }
  // An unknown opencode package is an error instead. Its text is written for the user in the
  // chosen language; the audit shows such a sentence in place of the upgrade command.
  const auto other = npm_package_for("opencode", kOpencodeUnknown, "ja");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().starts_with("OpenCode は npm 以外")) << other.error();
}

}  // namespace
}  // namespace tv4::tool_optimizer
