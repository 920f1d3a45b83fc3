#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "npm_install/node_version.hpp"

namespace tv4::npm_install {

std::string_view node_source_name(NodeSource source);  // "system" or "sandbox"

// The sandbox's runtimes/node/bin/node when it is a file, answers and is new enough.
std::optional<NodeRuntime> sandbox_node(const std::filesystem::path& sandbox_root,
                                        const std::optional<std::string>& min_version);

}  // namespace tv4::npm_install
