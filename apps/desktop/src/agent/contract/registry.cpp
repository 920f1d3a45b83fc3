/*
 * Filters and searches the constant tool table, to which the returned names and pointers refer.
 */
#include "agent/contract/registry.hpp"

namespace tv4::agent::contract {

std::vector<std::string_view> allowed_tool_names(ToolSwitches switches) {
  std::vector<std::string_view> out;
  for (const auto& entry : kToolRegistry) {
    // With change on and command off, `run_command` is left out and the other three change tools
    // stay.
    const bool allowed =
        entry.risk == Risk::Change ? switches.change && (!entry.advanced || switches.command) : switches.read;
    if (allowed) out.push_back(entry.name);
  }
  return out;
}

const ToolSpec* find_tool_spec(std::string_view name) {
  for (const auto& entry : kToolRegistry) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

}  // namespace tv4::agent::contract
