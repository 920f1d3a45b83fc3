#include "own_endpoint/tool_env.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>

#include "fsio/fs.hpp"
#include "json/reader.hpp"
#include "local_gateway/port.hpp"
#include "local_gateway/upstream.hpp"
#include "own_endpoint/sources.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

extern char** environ;

namespace tv4::own_endpoint {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The tools' own default places, for when no variable moves them.
platform::Env default_places(const ToolEnv& env) {
  return platform::Env{.os = platform::os_from_name(env.os).value_or(platform::Os::linux_os),
                       .home = env.home};
}

std::string strip_bom(std::string text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

}  // namespace

bool real_env_allowed(bool flag) {
  if (!flag) return false;
  const auto v = env_text("TV4_SANDBOX_MODE");
  if (!v) return true;
  const std::string mode = text::ascii_lower(text::trim(*v));
  return !(mode == "1" || mode == "true" || mode == "yes");
}

ToolEnv process_tool_environment() {
  ToolEnv env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.vars.insert_or_assign(text::decode_utf8_lossy(entry.substr(0, eq)),
                              text::decode_utf8_lossy(entry.substr(eq + 1)));
  }
  if (const char* c = std::getenv("CODEX_HOME")) {
    const std::string trimmed(text::trim(text::decode_utf8_lossy(c)));
    if (!trimmed.empty()) env.codex_home = trimmed;
  }
  env.home = fs::temp_directory_path();
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v == nullptr) continue;
    const std::string value = text::decode_utf8_lossy(v);
    if (text::trim(value).empty()) continue;
    env.home = fs::path(v);
    break;
  }
  return env;
}

ToolEnv sandbox_tool_environment(const fs::path& home) {
  ToolEnv env;
  env.home = home;
  return env;
}

ToolEnv tool_environment(const fs::path& sandbox_root, bool real_env_flag) {
  if (real_env_allowed(real_env_flag)) return process_tool_environment();
  ToolEnv env = sandbox_tool_environment(sandbox_root / "home");
  env.vars.emplace("APPDATA", (sandbox_root / "appdata").string());
  return env;
}

std::optional<std::string> env_lookup(const ToolEnv& env, std::string_view name) {
  auto finish = [](std::string_view value) -> std::optional<std::string> {
    const std::string_view t = text::trim(value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
  };
  if (const auto it = env.vars.find(std::string(name)); it != env.vars.end()) return finish(it->second);
  for (const auto* map : {&env.windows_user_env, &env.windows_system_env}) {
    if (!*map) continue;
    for (const auto& [k, v] : **map) {
      if (text::ascii_iequals(k, name)) return finish(v);
    }
  }
  return std::nullopt;
}

platform::Env platform_env(const ToolEnv& env) {
  return platform::Env{.os = platform::os_from_name(env.os).value_or(platform::Os::linux_os),
                       .home = env.home,
                       .var = [&env](std::string_view name) { return env_lookup(env, name); }};
}

fs::path codex_home(const ToolEnv& env) {
  if (env.codex_home) return fs::path(*env.codex_home);
  if (auto p = sources::lookup_var(env, "CODEX_HOME")) return *p;
  return platform::codex_home(default_places(env));
}

fs::path claude_config_dir(const ToolEnv& env) {
  if (auto p = sources::lookup_var(env, "CLAUDE_CONFIG_DIR")) return *p;
  return platform::claude_code_dir(default_places(env));
}

fs::path app_config_dir(const ToolEnv& env) {
  // The sandbox points APPDATA into its own tree, on every system.
  if (auto v = env_lookup(env, "APPDATA")) return fs::path(*v);
  return platform::app_config_base(platform_env(env));
}

std::optional<std::string> read_text_file_limited(const fs::path& path, std::uint64_t limit) {
  if (limit == 0) return std::nullopt;
  // A file of `limit` bytes or more is refused.
  auto out = fsio::read_regular_file(path, static_cast<std::size_t>(limit - 1));
  if (!out || !text::is_valid_utf8(*out)) return std::nullopt;
  return strip_bom(std::move(*out));
}

std::optional<std::string> read_small_text(const fs::path& path) {
  return read_text_file_limited(path, kSmallTextLimit);
}

std::optional<nlohmann::json> read_json_file(const fs::path& path) {
  const auto text = read_small_text(path);
  if (!text) return std::nullopt;
  auto parsed = json::parse_strict(*text);
  if (!parsed) return std::nullopt;
  return json::to_nlohmann(*parsed);
}

std::optional<json::Value> read_jsonc_file(const fs::path& path) {
  const auto text = read_small_text(path);
  if (!text) return std::nullopt;
  auto parsed = json::parse_jsonc(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> http_url_host(std::string_view url) {
  auto r = boost::urls::parse_uri(text::trim(url));
  if (!r) return std::nullopt;
  const std::string scheme = text::ascii_lower(r->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string host;
  switch (r->host_type()) {
    case boost::urls::host_type::ipv4: host = r->host_ipv4_address().to_string(); break;
    case boost::urls::host_type::ipv6: host = r->host_ipv6_address().to_string(); break;
    case boost::urls::host_type::ipvfuture: host = std::string(r->host_ipvfuture()); break;
    default:
      host = text::ascii_lower(r->host());
      while (!host.empty() && host.back() == '.') host.pop_back();
      break;
  }
  if (host.empty()) return std::nullopt;
  return host;
}

bool is_own_relay_host(std::string_view host) {
  std::string h = text::ascii_lower(text::trim(host));
  while (!h.empty() && h.back() == '.') h.pop_back();
  return local_gateway::is_relay_host(h);
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "0.0.0.0" || host == "::" ||
         host.starts_with("127.");
}

std::uint16_t gateway_port() { return local_gateway::gateway_port(); }

std::optional<std::string> endpoint_host(std::string_view url, std::uint16_t engine_gateway_port) {
  auto host = http_url_host(url);
  if (!host || is_own_relay_host(*host)) return std::nullopt;
  if (is_loopback_host(*host)) {
    auto r = boost::urls::parse_uri(text::trim(url));
    std::uint32_t port = text::ascii_lower(r->scheme()) == "https" ? 443 : 80;
    if (r->has_port() && !r->port().empty()) port = r->port_number();
    if (port == local_gateway::kDefaultGatewayPort || port == engine_gateway_port || port == gateway_port())
      return std::nullopt;
  }
  return host;
}

}  // namespace tv4::own_endpoint
