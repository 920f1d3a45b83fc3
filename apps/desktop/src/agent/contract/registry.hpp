#pragma once
// The built-in tool registry and the user's switches that filter it.

#include <array>
#include <string_view>
#include <vector>

namespace tv4::agent::contract {

enum class Risk { Read, Change };

struct ToolSpec {
  std::string_view name;
  Risk risk;
  bool advanced;
};

inline constexpr std::array<ToolSpec, 14> kToolRegistry{{
    {"system_info", Risk::Read, false},
    {"list_dir", Risk::Read, false},
    {"find_files", Risk::Read, false},
    {"read_text_file", Risk::Read, false},
    {"list_installed_apps", Risk::Read, false},
    {"run_diagnostic", Risk::Read, false},
    {"net_check", Risk::Read, false},
    {"get_env", Risk::Read, false},
    {"read_tool_config", Risk::Read, false},
    {"reveal_folder", Risk::Read, false},
    {"edit_config", Risk::Change, false},
    {"run_op", Risk::Change, false},
    {"run_template", Risk::Change, false},
    {"run_command", Risk::Change, true},
}};

struct ToolSwitches {
  bool read = false;
  bool change = false;
  bool command = false;
};

// Names the switches allow, in registry order. The command switch only adds
// the advanced tool to what the change switch allows.
std::vector<std::string_view> allowed_tool_names(ToolSwitches switches);

// The entry of that exact (case-sensitive) name, or nullptr.
const ToolSpec* find_tool_spec(std::string_view name);

}  // namespace tv4::agent::contract
