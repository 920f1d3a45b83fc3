#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "own_endpoint/tool_env.hpp"

namespace tv4::own_endpoint {

// One endpoint of a tool's configuration: a host from endpoint_host, or
// "(shell)" (a shell expression not evaluated), "(env)" (an OpenCode {env:}
// reference to an unset variable) or a bare Codex provider id.
struct OwnEndpoint {
  std::string host;
  bool local = false;  // a local model server
  bool operator==(const OwnEndpoint&) const = default;
};

inline constexpr std::array<std::string_view, 6> kScannedTools = {
    "claude-code", "codex-cli", "codex-desktop", "opencode", "vscode-claude", "zed"};
inline constexpr std::array<std::string_view, 3> kOfficialApiHosts = {"api.anthropic.com", "api.openai.com",
                                                                      "generativelanguage.googleapis.com"};

// The endpoints found for one tool, in discovery order; empty for another id.
std::vector<OwnEndpoint> scan_own_endpoints(std::string_view tool_id, const ToolEnv& env,
                                            std::uint16_t gateway_port);
// The scanned tools, in table order, that use an endpoint of the user's own.
std::vector<std::string> list_own_endpoint_tools(const ToolEnv& env, std::uint16_t gateway_port);
// Blocking: the context's own scanner when it has one, the real scan otherwise.
std::vector<std::string> scan_own_endpoint_tools(const app_state::CoreContext& core);

}  // namespace tv4::own_endpoint
