#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/process.hpp"

namespace tv4::npm_install {

// Where npm's content cache writes while it downloads: <cache>/_cacache/tmp.
std::filesystem::path cacache_tmp_dir(const std::filesystem::path& cache);

// From npm_config_cache, NPM_CONFIG_CACHE (first set and not empty), else
// $HOME/.npm; nothing when none of them is usable.
std::optional<std::filesystem::path> npm_cache_tmp_dir();

// The command's first output line, only when it is an absolute path.
std::optional<std::string> query_absolute_path(const runtime::CommandSpec& cmd);

}  // namespace tv4::npm_install
