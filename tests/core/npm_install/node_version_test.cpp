#include "npm_install/node_version.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace {

using namespace tv4::npm_install;
namespace fs = std::filesystem;

TEST(ParseVersion, Table) {
  struct Case {
    const char* text;
    std::optional<VersionTriple> expected;
  };
  const Case cases[] = {
      {"v22.16.0", VersionTriple{22, 16, 0}},
      {"  V18.20.4\n", VersionTriple{18, 20, 4}},
      {"v22", VersionTriple{22, 0, 0}},
      {"22.1", VersionTriple{22, 1, 0}},
      {"22.1.0-rc.1", VersionTriple{22, 1, 0}},
      {"1.2.3+build.7", VersionTriple{1, 2, 3}},
      {"18446744073709551615.0.0", VersionTriple{18446744073709551615ull, 0, 0}},
      {"1.2.3.4", std::nullopt},
      {"", std::nullopt},
      {"v", std::nullopt},
      {"vv1", std::nullopt},
      {"-rc1", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.x.3", std::nullopt},
      {"+1.2", std::nullopt},
      {"18446744073709551616", std::nullopt},  // beyond 64 bits
      {"node v22", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << "'" << c.text << "'";
}

TEST(VersionAtLeast, ComparesTriplesInOrder) {
  struct Case {
    const char* version;
    std::optional<std::string> min;
    bool expected;
  };
  const Case cases[] = {
      {"v22.16.0", std::nullopt, true},
      {"garbage", std::nullopt, false},
      {"v22.16.0", "22.16.0", true},
      {"v22.15.9", "22.16.0", false},
      {"v23.0.0", "22.16.5", true},
      {"v22.16.1", "v22.16", true},
      {"v10.0.0", "9.99.99", true},  // numeric, not text order
      {"v22.16.0", "not a version", false},
      {"bad", "1.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_at_least(c.version, c.min), c.expected) << c.version << " >= " << c.min.value_or("(none)");
  }
}

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  tv4::test::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
}

TEST(SandboxNode, ProbesTheSandboxExecutable) {
  struct Case {
    const char* name;
    const char* script;  // empty: no executable at all
    std::optional<std::string> min;
    std::optional<std::string> expected_version;
  };
  const Case cases[] = {
      {"exact minimum", "echo v20.5.0", "20.5.0", "v20.5.0"},
      {"a patch older", "echo v20.4.9", "20.5.0", std::nullopt},
      {"blank lines first", "echo; echo '   '; echo ' v20.5.1 '", std::nullopt, "v20.5.1"},
      {"first line not a version", "echo hello; echo v20.5.0", std::nullopt, std::nullopt},
      {"non-zero exit", "echo v20.5.0; exit 3", std::nullopt, std::nullopt},
      {"missing", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    tv4::test::TempDir tmp;
    const fs::path exe = tmp / "runtimes/node/bin/node";
    if (*c.script != '\0') write_script(exe, std::string(c.script) + "\n");
    auto found = sandbox_node(tmp.path(), c.min);
    ASSERT_EQ(found.has_value(), c.expected_version.has_value()) << c.name;
    if (found) {
      EXPECT_EQ(*found, (NodeRuntime{exe, *c.expected_version, NodeRuntime::Source::Sandbox})) << c.name;
    }
  }

  // A directory named node is not an executable.
  tv4::test::TempDir tmp;
  fs::create_directories(tmp / "runtimes/node/bin/node");
  EXPECT_FALSE(sandbox_node(tmp.path(), std::nullopt));
}

}  // namespace
