#pragma once
// The read tools that look at the machine as a whole: system facts, the
// environment (mostly masked), a fixed set of harmless diagnostics and a
// port probe, and showing a folder in the file manager. None of them changes
// anything; the only call text that reaches a command is a value from one of
// the contract's own lists.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/contract/contract.hpp"
#include "agent/prepare/prepare.hpp"

namespace tv4::agent::tools::sys {

// Where the system facts come from and the programs that stand in for the
// system's own; tests point them at fakes.
struct SystemSources {
  // The first readable file wins.
  std::vector<std::filesystem::path> os_release{"/etc/os-release", "/usr/lib/os-release"};
  std::vector<std::string> drive_roots{"/"};
  std::filesystem::path gsettings{"/usr/bin/gsettings"};
  std::filesystem::path xdg_open{"/usr/bin/xdg-open"};
  // Neither program may hold a read call beyond this.
  std::chrono::milliseconds program_limit{10'000};
};

struct OsFacts {
  std::string os;
  std::optional<std::string> build;
};
// NAME and VERSION_ID of an os-release text ("Linux" without a NAME); BUILD_ID as the build.
OsFacts os_facts(std::string_view os_release_text);

// Drive objects of the roots whose file system answers with a non-zero size.
nlohmann::json fixed_drives(const std::vector<std::string>& roots);
std::string mask_proxy_part(std::string_view part);
// The proxy entries of a `gsettings list-recursively org.gnome.system.proxy`
// listing, joined with ";" and masked; none when no proxy is switched on.
std::optional<std::string> desktop_proxy(std::string_view listing);

bool matches_env_pattern(const std::vector<std::string>& patterns, std::string_view name, bool fold_case);
bool env_name_allowed(const agent::contract::GetEnvTable& table, bool windows, std::string_view name);
std::optional<std::string> lookup_env(bool windows, const std::map<std::string, std::string>& vars,
                                      std::string_view name);

nlohmann::json system_info(const agent::prepare::ReadCallContext& context, const SystemSources& sources = {});
nlohmann::json get_env(const nlohmann::json& input, const agent::prepare::ReadCallContext& context);
nlohmann::json reveal_folder(const nlohmann::json& input, const agent::prepare::ReadCallContext& context,
                             const SystemSources& sources = {});

}  // namespace tv4::agent::tools::sys

namespace tv4::agent::tools::diag {

std::variant<std::string, nlohmann::json> require_listed(const std::optional<std::string>& target,
                                                         const std::vector<std::string>& list,
                                                         std::string_view description);
std::optional<std::string> locate_program(const own_endpoint::ToolEnv& env, std::string_view name);
nlohmann::json diagnostic_result(std::string_view check, const std::optional<std::string>& target,
                                 std::optional<std::int32_t> exit_code, std::string output, bool timed_out);
nlohmann::json port_status(const std::optional<std::string>& target);
// `limit` is the fixed 10 s outside tests.
nlohmann::json run_diagnostic(const nlohmann::json& input, const agent::prepare::ReadCallContext& context,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tv4::agent::tools::diag

namespace tv4::agent::tools {

// system_info, get_env, run_diagnostic, reveal_folder and net_check by name;
// none for any other tool.
std::optional<nlohmann::json> run_system_read_tool(std::string_view name, const nlohmann::json& input,
                                                   const prepare::ReadCallContext& context);

}  // namespace tv4::agent::tools
