/*
 * Checks the probing of runtimes/node/bin/node under a sandbox root, using small shell scripts in
 * place of node. The cases show that the program must exit with zero and that its first non-blank
 * line must be a version no lower than the minimum.
 */
#include "npm_install/sandbox_node.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace {

using namespace tv4::npm_install;
namespace fs = std::filesystem;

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
    // An empty script writes no file, which makes the "missing" case.
    if (*c.script != '\0') write_script(exe, std::string(c.script) + "\n");
    auto found = sandbox_node(tmp.path(), c.min);
    // Once this holds, a found runtime also means an expected version, so the dereference below
    // has a value.
    ASSERT_EQ(found.has_value(), c.expected_version.has_value()) << c.name;
    if (found) {
      // The version is kept as printed apart from outer spaces, so ' v20.5.1 ' becomes "v20.5.1"
      // with its v.
      EXPECT_EQ(*found, (NodeRuntime{exe, *c.expected_version, NodeSource::Sandbox})) << c.name;
    }
  }

  // A directory named node is not an executable.
  tv4::test::TempDir tmp;
  // Directories normally carry execute bits too, so a check of permissions alone would accept this
  // one.
  fs::create_directories(tmp / "runtimes/node/bin/node");
  EXPECT_FALSE(sandbox_node(tmp.path(), std::nullopt));
}

}  // namespace
