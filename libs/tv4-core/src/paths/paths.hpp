#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "runtime/kind.hpp"

namespace tv4::paths {

// The sandbox tree; these only join components and never touch the disk.
std::filesystem::path runtimes_dir(const std::filesystem::path& root);
std::filesystem::path node_runtime_dir(const std::filesystem::path& root);
std::filesystem::path uv_runtime_dir(const std::filesystem::path& root);
std::filesystem::path mingit_runtime_dir(const std::filesystem::path& root);
std::filesystem::path runtime_dir(const std::filesystem::path& root, runtime::RuntimeKind kind);
std::filesystem::path shims_dir(const std::filesystem::path& root);
std::filesystem::path config_dir(const std::filesystem::path& root);
std::filesystem::path cache_dir(const std::filesystem::path& root);

// Replaces ${NAME} and %NAME% from the map; unknown names stay as written and
// inserted values are never expanded again.
std::string expand_placeholders(std::string_view text, const std::map<std::string, std::string>& vars);

}  // namespace tv4::paths
