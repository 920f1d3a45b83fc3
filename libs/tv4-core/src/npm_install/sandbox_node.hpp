#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "npm_install/node_version.hpp"

namespace tv4::npm_install {

// One process-wide lock: Node.js provisioning and npm installs in the sandbox
// never run at the same time.
std::unique_lock<std::mutex> lock_provisioning();

std::string_view node_source_name(NodeSource source);  // "system" or "sandbox"

// The sandbox's runtimes/node/bin/node when it is a file, answers and is new enough.
std::optional<NodeRuntime> sandbox_node(const std::filesystem::path& sandbox_root,
                                        const std::optional<std::string>& min_version);

}  // namespace tv4::npm_install
