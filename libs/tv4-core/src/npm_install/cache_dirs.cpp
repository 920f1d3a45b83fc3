/*
 * Finds npm's temporary download directory from the environment and accepts a command's answer as
 * a path only when it is absolute.
 */
#include "npm_install/cache_dirs.hpp"

#include <cstdlib>

namespace tv4::npm_install {

namespace {

// Empty counts as unset, so an empty npm_config_cache does not hide NPM_CONFIG_CACHE or HOME.
std::optional<std::string> non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

}  // namespace

std::filesystem::path cacache_tmp_dir(const std::filesystem::path& cache) {
  return cache / "_cacache" / "tmp";
}

std::optional<std::filesystem::path> npm_cache_tmp_dir() {
  std::optional<std::string> cache = non_empty_env("npm_config_cache");
  if (!cache) cache = non_empty_env("NPM_CONFIG_CACHE");
  if (!cache) {
    if (auto home = non_empty_env("HOME")) cache = *home + "/.npm";
  }
  if (!cache) return std::nullopt;
  return cacache_tmp_dir(*cache);
}

std::optional<std::string> query_absolute_path(const runtime::CommandSpec& cmd) {
  auto line = runtime::probe_command_output(cmd);
  // npm prints "undefined" for a config key without a value; the test for a leading '/' rejects
  // such answers.
  if (!line || line->empty() || line->front() != '/') return std::nullopt;
  return line;
}

}  // namespace tv4::npm_install
