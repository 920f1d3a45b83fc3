#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "platform/locations.hpp"

namespace tv4::own_endpoint {

// The platform label of this build: "linux", "macos" or "windows".
inline constexpr std::string_view kPlatformLabel = platform::current_os() == platform::Os::macos ? "macos"
                                                   : platform::current_os() == platform::Os::windows
                                                       ? "windows"
                                                       : "linux";

// Where tool configurations are looked up: the real user environment, or a
// sandbox home. Read-only once built.
struct ToolEnv {
  std::string os{kPlatformLabel};
  std::filesystem::path home;
  std::map<std::string, std::string> vars;
  std::optional<std::string> codex_home;
  std::optional<std::string> system_proxy;
  std::optional<std::map<std::string, std::string>> windows_user_env;
  std::optional<std::map<std::string, std::string>> windows_system_env;
};

// The real environment unless the flag forbids it or TV4_SANDBOX_MODE asks
// for the sandbox: then <sandbox root>/home, with APPDATA at <sandbox root>/appdata.
ToolEnv tool_environment(const std::filesystem::path& sandbox_root, bool real_env_flag);
bool real_env_allowed(bool flag);
ToolEnv process_tool_environment();
ToolEnv sandbox_tool_environment(const std::filesystem::path& home);

// The platform layer's view of this environment: its system label (Linux
// for an unknown one), its home and its variables as env_lookup reads them.
platform::Env platform_env(const ToolEnv& env);

std::filesystem::path codex_home(const ToolEnv& env);
std::filesystem::path claude_config_dir(const ToolEnv& env);
std::filesystem::path app_config_dir(const ToolEnv& env);
// The trimmed value of `vars` at the exact name, else of the Windows maps
// ignoring ASCII case; a blank value gives none. Never reads shell files.
std::optional<std::string> env_lookup(const ToolEnv& env, std::string_view name);

inline constexpr std::uint64_t kSmallTextLimit = 1024 * 1024;

// A regular file (links followed) smaller than `limit`, valid UTF-8, one
// leading U+FEFF removed; any failure gives none.
std::optional<std::string> read_text_file_limited(const std::filesystem::path& path, std::uint64_t limit);
std::optional<std::string> read_small_text(const std::filesystem::path& path);
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);
// JSONC (comments, trailing commas, unquoted names); members keep their text order.
std::optional<json::Value> read_jsonc_file(const std::filesystem::path& path);

// Host of an http or https URL: domains lower-cased without trailing dots,
// IPv6 without brackets.
std::optional<std::string> http_url_host(std::string_view url);
bool is_own_relay_host(std::string_view host);
bool is_loopback_host(std::string_view host);
// TV4_GATEWAY_PORT, else TV4_LOCAL_PORT; 15790 when unset or invalid.
std::uint16_t gateway_port();
// The host of a configured base URL unless it is the vendor's relay or the
// local gateway (15790, `engine_gateway_port` or gateway_port()).
std::optional<std::string> endpoint_host(std::string_view url, std::uint16_t engine_gateway_port);

}  // namespace tv4::own_endpoint
