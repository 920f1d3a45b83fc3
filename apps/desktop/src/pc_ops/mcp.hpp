#pragma once

// manage_mcp_servers: list the MCP servers configured for Claude Code and
// Claude Desktop, or add one of five curated templates to ~/.claude.json.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "pc_ops/outcome.hpp"
#include "pc_ops/stream.hpp"

namespace tv4::pc_ops {

struct McpTemplate {
  std::string name;
  nlohmann::json server;  // {"args": [...], "command": "..."}
};

// The template for a name (trimmed, ASCII lower-cased), or none.
std::optional<McpTemplate> find_mcp_template(std::string_view requested);

// The caller holds the core lock, then the state lock, and saves the state
// afterwards.
PcOpOutcome manage_mcp_servers(app_state::CoreContext& core, state::DesktopState& state,
                               const nlohmann::json& params, std::string_view lang,
                               const ProgressFn& progress);

}  // namespace tv4::pc_ops
