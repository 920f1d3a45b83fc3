/*
 * Finds the configuration file of a known AI tool and returns it as redacted JSON. An app id maps
 * to candidate paths, the first usable one is picked, its extension decides the format, and the
 * file is then resolved against the path policy, opened through the identity check and parsed. A
 * file that does not exist or does not parse still gives a normal answer with a null config, while
 * refused paths and read failures give error values.
 */
#include "agent/tools/tool_config.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "agent/contract/error_value.hpp"
#include "agent/redact/redact.hpp"
#include "config_editor/to_json.hpp"
#include "config_editor/toml_document.hpp"
#include "json/reader.hpp"
#include "platform/locations.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"
#include "tool_optimizer/detect.hpp"

namespace tv4::agent::tools::sys {

namespace fs = std::filesystem;

fs::path app_data_dir(const own_endpoint::ToolEnv& env, std::string_view name) {
  // The tool's own place on the environment's system, whatever APPDATA says.
  platform::Env places = own_endpoint::platform_env(env);
  // The lambda hides APPDATA and passes other variables through. It holds env by reference, which
  // is enough because places does not outlive this call.
  places.var = [&env](std::string_view var) -> std::optional<std::string> {
    if (var == "APPDATA") return std::nullopt;
    return own_endpoint::env_lookup(env, var);
  };
  return platform::app_config_dir(places, name);
}

// Empty pieces are skipped, so "a//b" appends "a" and "b". No piece can start with "/", which
// matters because appending an absolute path would replace the folder.
fs::path join_relative(fs::path folder, std::string_view relative) {
  std::size_t i = 0;
  while (i <= relative.size()) {
    const auto j = std::min(relative.find('/', i), relative.size());
    if (j > i) folder /= relative.substr(i, j - i);
    i = j + 1;
  }
  return folder;
}

// The order of each list counts: first_existing_path takes the first match and falls back to the
// first entry when none exists, so that entry is also the path reported for a missing file.
std::optional<std::vector<fs::path>> tool_config_locations(std::string_view app_id,
                                                           const own_endpoint::ToolEnv& env) {
  const fs::path& home = env.home;
  if (app_id == "claude-code")
    return std::vector{join_relative(own_endpoint::claude_config_dir(env), "settings.json")};
  if (app_id == "codex-cli") return std::vector{join_relative(own_endpoint::codex_home(env), "config.toml")};
  if (app_id == "claude-desktop") {
    std::vector out{join_relative(app_data_dir(env, "Claude"), "claude_desktop_config.json")};
    if (env.os == "windows")
      out.push_back(join_relative(home, "AppData/Local/Claude-3p/claude_desktop_config.json"));
    return out;
  }
  if (app_id == "opencode" || app_id == "gemini-cli" || app_id == "aider") {
    return std::vector{tool_optimizer::tool_config_path(home, app_id).full_path};
  }
  if (app_id == "openclaw") {
    return std::vector{tool_optimizer::tool_config_path(home, "openclaw").full_path,
                       join_relative(home, ".openclaw/config.json")};
  }
  if (app_id == "cline") {
    return std::vector{
        join_relative(app_data_dir(env, "Code"),
                      "User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json")};
  }
  if (app_id == "cherry-studio")
    return std::vector{join_relative(app_data_dir(env, "CherryStudio"), "config.json")};
  if (app_id == "cc-switch") return std::vector{join_relative(home, ".cc-switch/settings.json")};
  if (app_id == "magpie") {
    return std::vector{join_relative(home, ".magpie/providers.json"),
                       join_relative(home, ".config/magpie/providers.json")};
  }
  return std::nullopt;
}

fs::path first_existing_path(const std::vector<fs::path>& candidates) {
  for (const auto& c : candidates) {
    const std::string text = c.string();
    std::error_code ec;
    // The error_code overload makes a failed lookup count as not existing instead of throwing.
    if (agent::prepare::is_valid_utf8(text) && !agent::prepare::check_path_syntax(text) && fs::exists(c, ec))
      return c;
  }
  return candidates.front();
}

// The extension is compared in lower case, and anything unknown or absent counts as "json". Both
// "json" and "jsonc" go through the same JSONC parser; the difference shows in the reported format
// and the parse error text.
std::string config_format(const fs::path& path) {
  const std::string ext = text::ascii_lower(text::decode_utf8_lossy(path.filename().extension().string()));
  if (ext == ".jsonc") return "jsonc";
  if (ext == ".toml") return "toml";
  if (ext == ".yml" || ext == ".yaml") return "yaml";
  return "json";
}

// The closure owns its copy of the environment, so it may outlive the caller's.
std::function<std::vector<fs::path>(std::string_view)> config_locations(own_endpoint::ToolEnv env) {
  return [env = std::move(env)](std::string_view app_id) {
    return tool_config_locations(app_id, env).value_or(std::vector<fs::path>{});
  };
}

// Keeps two kinds of failure apart: ParseFailure when the content cannot be understood,
// ConfigError when the file cannot be opened or read, is not a regular file or is too large.
ConfigRead read_tool_config_file(const agent::prepare::ResolvedPath& resolved, std::string_view format,
                                 const agent::prepare::PathPolicy& policy) {
  auto fd = agent::prepare::recheck_identity(resolved, policy);
  if (!fd) return ConfigError{agent::prepare::read_failed_error(fd.error().message)};
  // Closes the descriptor on each of the many returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  struct stat st {};
  if (::fstat(*fd, &st) != 0 || !S_ISREG(st.st_mode)) return ConfigError{agent::prepare::not_a_file_error()};
  // One byte more than allowed tells an oversize file from one of exactly 256 KiB.
  std::string bytes(kConfigMaxBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const auto n = ::read(*fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ConfigError{agent::prepare::read_failed_error(std::strerror(errno))};
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // An oversize file is refused rather than cut, since the first part of a configuration would not
  // parse or would mislead.
  if (got > kConfigMaxBytes) {
    return ConfigError{agent::contract::error_value("too_large", "this configuration file is over 256 KiB")};
  }
  bytes.resize(got);
  if (!text::is_valid_utf8(bytes)) return ParseFailure{};
  std::string_view text(bytes);
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (format == "toml") {
    auto doc = config_editor::toml::Document::parse(text);
    if (!doc) return ParseFailure{};
    return config_editor::toml_to_json(*doc);
  }
  if (format == "yaml") {
    // Checked before conversion, because nested aliases can expand a small YAML file into an
    // enormous value.
    if (!agent::prepare::yaml_has_no_anchors(text)) return ParseFailure{};
    auto v = config_editor::yaml_to_json(text);
    if (!v) return ParseFailure{};
    return std::move(*v);
  }
  auto v = json::parse_jsonc(text);
  if (!v) return ParseFailure{};
  return json::to_nlohmann(*v);
}

}  // namespace tv4::agent::tools::sys

namespace tv4::agent::tools {

nlohmann::json read_tool_config(const nlohmann::json& input, const prepare::ReadCallContext& context) {
  // The is_object test comes first in the condition below, so id is looked at only when it came
  // from a real object lookup.
  const auto id = input.is_object() ? input.find("app_id") : input.end();
  if (!input.is_object() || id == input.end() || !id->is_string()) {
    return contract::bad_args("app_id: the id of a known AI tool is required");
  }
  const auto& app_id = id->get_ref<const std::string&>();
  const auto candidates = agent::tools::sys::tool_config_locations(app_id, context.tool_env);
  if (!candidates || candidates->empty()) {
    return contract::error_value("unsupported_app",
                                 "Tolvane does not know where this app keeps its configuration");
  }
  const auto path = agent::tools::sys::first_existing_path(*candidates);
  const std::string format = agent::tools::sys::config_format(path);
  const std::string text = path.string();
  // These defaults are already the full answer for a missing file; later steps only change exists
  // and add config or parse_error.
  nlohmann::json out{{"kind", "tool_config"},
                     {"app_id", app_id},
                     {"path", agent::prepare::display_path(text, context.tool_env.home.string())},
                     {"exists", false},
                     {"format", format},
                     {"config", nullptr}};
  // Each answer built from out has to leave through here, so that path and config values are
  // redacted together. It refers to out, so changes made after this point are included.
  const auto finish = [&]() {
    agent::redact::redact_json_value(out);
    return out;
  };
  if (!agent::prepare::is_valid_utf8(text)) return finish();
  auto resolved = agent::prepare::resolve_path_kind(text, context.policy);
  if (!resolved) {
    // A missing file is a normal answer with exists false; any other rejection is an error.
    if (resolved.error() == agent::prepare::PathRejection::NotFound) return finish();
    return agent::prepare::path_error(resolved.error());
  }
  if (resolved->access.level == 0) return agent::prepare::protected_path_error();
  if (resolved->is_folder) return agent::prepare::not_a_file_error();
  out["exists"] = true;
  auto read = agent::tools::sys::read_tool_config_file(*resolved, format, context.policy);
  if (auto* err = std::get_if<agent::tools::sys::ConfigError>(&read)) return std::move(err->error);
  if (std::holds_alternative<agent::tools::sys::ParseFailure>(read)) {
    // Names the format but quotes nothing from the file. exists stays true and config null, which
    // tells this case from a missing file.
    out["parse_error"] = fmt::format("the file is not valid {}", format);
  } else {
    out["config"] = std::move(std::get<nlohmann::json>(read));
  }
  return finish();
}

}  // namespace tv4::agent::tools
