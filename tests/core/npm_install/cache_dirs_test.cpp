/*
 * Checks how npm's temporary cache directory is derived from the environment, and that a path
 * asked of a command counts only if the command succeeds and prints an absolute one.
 */
#include "npm_install/cache_dirs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/scoped_env.hpp"

namespace {

using tv4::test::ScopedEnv;

TEST(NpmCacheTmpDir, EnvironmentOrder) {
  // An empty variable is treated like an unset one, so the second row falls through to the
  // uppercase name. HOME comes last and gets .npm added.
  struct Case {
    std::optional<std::string> lower, upper, home;
    std::optional<std::string> expected;
  } cases[] = {
      {"/c/lower", "/c/upper", "/h", "/c/lower/_cacache/tmp"},
      {"", "/c/upper", "/h", "/c/upper/_cacache/tmp"},
      {std::nullopt, std::nullopt, "/home/u", "/home/u/.npm/_cacache/tmp"},
      {"", "", "", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv a("npm_config_cache", c.lower), b("NPM_CONFIG_CACHE", c.upper), h("HOME", c.home);
    const auto got = tv4::npm_install::npm_cache_tmp_dir();
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.expected);
  }
}

TEST(QueryAbsolutePath, OnlyAbsoluteAnswers) {
  auto sh = [](std::string script) {
    return std::move(tv4::runtime::CommandSpec("/bin/sh").arg("-c").arg(std::move(script)));
  };
  // The blank first line is skipped and the padding trimmed before the path is judged.
  EXPECT_EQ(tv4::npm_install::query_absolute_path(sh("echo; echo ' /home/u/.npm '")), "/home/u/.npm");
  EXPECT_EQ(tv4::npm_install::query_absolute_path(sh("echo relative/dir")), std::nullopt);
  // The path is absolute, but exit status 2 voids it.
  EXPECT_EQ(tv4::npm_install::query_absolute_path(sh("echo /x; exit 2")), std::nullopt);
}

}  // namespace
