#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "state/desktop_state.hpp"

namespace tv4::own_endpoint {

inline constexpr std::string_view kApplicationsRoot = "/Applications";

// Replaces detected_runtimes and detected_host_tools from a fixed table of
// PATH searches, application bundles under `applications_root` and
// configuration files. Never fails, never saves, runs nothing.
void detect_host_tools(state::DesktopState& state,
                       const std::filesystem::path& applications_root = kApplicationsRoot);

// The first directory of PATH, then the first name in it, that names a
// regular file; no execute-permission test.
std::optional<std::filesystem::path> find_tool_on_path(std::span<const std::string_view> names);

// Classifies the routing mode from the configuration's text and inserts the
// record; nothing when both paths are absent.
void record_host_tool(std::map<std::string, state::DetectedHostTool>& tools, const std::string& app_id,
                      const std::optional<std::filesystem::path>& program,
                      const std::optional<std::filesystem::path>& config);

}  // namespace tv4::own_endpoint
