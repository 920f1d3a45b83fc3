#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "npm_install/node_version.hpp"

namespace tv4::blueprint::detail {

// The outside programs provisioning relies on, kept behind one small seam.
struct ToolRun {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with the rest as arguments, no shell.
std::expected<ToolRun, std::string> run_tool(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds limit);

// A node found outside the sandbox that satisfies the minimum.
std::optional<npm_install::NodeRuntime> system_node(const std::optional<std::string>& min_version);

}  // namespace tv4::blueprint::detail
