/*
 * Inspects the computer and reports on disk space, runtimes, AI tools with their MCP servers,
 * proxy variables and local ports, in that order. inspect_pc_health_with drives the stages and
 * uses Emitter to send progress events while it fills the outcome's details. Disk, command and
 * port checks come in through HealthProbes, whereas MCP configs and proxy variables are read
 * directly. Something that is not found is left out or reported as absent, and the outcome stays
 * ok. Proxy values are masked before they enter any text.
 */
#include "pc_ops/health.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "fsio/fs.hpp"
#include "i18n/lang.hpp"
#include "i18n/text.hpp"
#include "local_gateway/loopback.hpp"
#include "own_endpoint/tool_env.hpp"
#include "platform/locations.hpp"
#include "runtime/process.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace tv4::pc_ops {

namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
// Chosen by the compile target, so it names the architecture the program was built for.
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
constexpr std::string_view kArch = "unknown";
#endif
constexpr std::string_view kOs = "linux";

// Returns a copy, since the pointer from getenv can become invalid when the environment changes. A
// variable that is set but empty gives an empty string, not none.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Compares characters directly, so the result does not depend on the locale and bytes of
// multi-byte characters are never taken for spaces.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

using text::cut_chars;

// The separator depends on the text built so far, so empty items at the front leave no stray
// separator.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// Everything between "scheme://" and the first "@" becomes "***"; without a
// scheme before the "@" the whole head does.
std::string mask_url_userinfo(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos) return std::string(text);
  const auto sep = text.find("://");
  bool scheme_ok = sep != std::string_view::npos && sep > 0 && sep < at;
  if (scheme_ok) {
    const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    // A scheme starts with a letter and goes on with letters, digits, "+", "-" or ".". If the text
    // before "://" breaks this, it might be part of a password, so the whole head is masked.
    scheme_ok = alpha(text[0]);
    for (std::size_t i = 1; scheme_ok && i < sep; ++i) {
      const char c = text[i];
      scheme_ok = alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    }
  }
  if (!scheme_ok) return "***" + std::string(text.substr(at));
  return std::string(text.substr(0, sep + 3)) + "***" + std::string(text.substr(at));
}

// Holds references to the callback and the outcome, so it must not outlive either. step, log and
// metric reach only the progress callback; line also adds its text to the details.
struct Emitter {
  const ProgressFn& progress;
  PcOpOutcome& out;
  void step(std::string id, std::string status, std::string detail) const {
    progress({OpProgressEvent::Step{std::move(id), std::move(status), std::move(detail)}});
  }
  void log(std::string line, std::string level) const {
    progress({OpProgressEvent::Log{std::move(line), std::move(level)}});
  }
  void metric(std::string key, std::string_view label, std::string value) const {
    progress({OpProgressEvent::Metric{std::move(key), std::string(label), std::move(value)}});
  }
  void line(const std::string& text, std::string level) const {
    out.details.push_back(text);
    log(text, std::move(level));
  }
};

}  // namespace

// HOME is tried before USERPROFILE, and a blank value counts as unset. The path is not checked for
// existence.
std::optional<fs::path> home_dir() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto v = env_text(name); v && !text::is_blank(*v)) return fs::path(*v);
  }
  return std::nullopt;
}

// Reads only the second line, as the first is df's header. "/dev/sda1 100G 40G 60G 40% /" gives "/
// 60G free / 100G total (40%)".
std::optional<std::string> parse_df_output(std::string_view out) {
  const auto first = out.find('\n');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view second = out.substr(first + 1);
  second = second.substr(0, second.find('\n'));
  // The fields are views into the caller's text; the formatted result is a copy and may outlive
  // it.
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < second.size()) {
    while (i < second.size() && is_ws(second[i])) ++i;
    const std::size_t start = i;
    while (i < second.size() && !is_ws(second[i])) ++i;
    if (i > start) fields.push_back(second.substr(start, i - start));
  }
  // The fifth field is read below, so a shorter line gives none, for instance one that holds only
  // a device name.
  if (fields.size() < 5) return std::nullopt;
  return fmt::format("/ {} free / {} total ({})", fields[3], fields[1], fields[4]);
}

std::optional<std::string> disk_space() {
  runtime::CommandSpec cmd("df");
  cmd.arg("-h").arg("/");
  // The time limit keeps a file system that does not answer from stalling the report.
  auto run = runtime::run_with_timeout(cmd, std::chrono::seconds(10));
  if (!run) return std::nullopt;
  return parse_df_output(run->stdout_text);
}

// The answer is cut to 64 characters, so a program with long output cannot flood a report line.
std::optional<std::string> run_capture(const std::string& program, const std::vector<std::string>& args) {
  runtime::CommandSpec cmd(program);
  cmd.args = args;
  auto line = runtime::probe_command_output(cmd);
  if (!line) return std::nullopt;
  return cut_chars(*line, 64);
}

// Returns pairs of config label and server name. The server settings, which can hold keys, are
// left out. A server configured in two files appears twice, and a file that is missing or unusable
// is skipped.
std::vector<std::pair<std::string, std::string>> scan_mcp_servers() {
  std::vector<std::pair<std::string, std::string>> out;
  const auto home = home_dir();
  if (!home) return out;
  platform::Env env = platform::process_env();
  // Makes the paths below follow home_dir(), including its USERPROFILE fallback.
  env.home = *home;
  std::vector<std::pair<std::string, fs::path>> candidates = {
      {"Claude Code (~/.claude.json)", platform::claude_code_state_file(env)},
      {"Claude Desktop", platform::claude_desktop_dir(env) / "claude_desktop_config.json"},
  };
  // Where the catalogue writes Claude Desktop's file when APPDATA is set.
  if (auto appdata = env_text("APPDATA"); appdata && text::is_valid_utf8(*appdata)) {
    fs::path file = fs::path(*appdata) / "Claude" / "claude_desktop_config.json";
    // The last candidate here is the Claude Desktop file; adding the same path again would count
    // each of its servers twice.
    if (file != candidates.back().second) candidates.emplace_back("Claude Desktop", std::move(file));
  }
  for (const auto& [label, path] : candidates) {
    const auto read = fsio::read_regular_file(path);
    if (!read) continue;
    const std::string& text = *read;
    if (!text::is_valid_utf8(text)) continue;
    // With exceptions turned off, malformed JSON gives a discarded value, so one broken config is
    // skipped instead of ending the whole report.
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) continue;
    const auto it = doc.find("mcpServers");
    if (it == doc.end() || !it->is_object()) continue;
    for (const auto& [name, _] : it->items()) out.emplace_back(label, name);
  }
  return out;
}

bool local_port_open(std::uint16_t port) { return local_gateway::loopback_port_open(port, kPortProbeLimit); }

std::string mask_url_credentials(std::string_view text) {
  std::string masked = mask_url_userinfo(text);
  const auto sep = masked.find("://");
  // The search starts behind "://", otherwise the scheme's own slashes would be taken for the
  // start of the path.
  const std::size_t from = sep == std::string::npos ? 0 : sep + 3;
  const auto cut = masked.find_first_of("/?#", from);
  if (cut == std::string::npos || masked.compare(cut, std::string::npos, "/") == 0) return masked;
  return masked.substr(0, cut + 1) + "***";
}

// Programs differ in which spelling they read, so upper and lower case are listed separately, even
// with equal values.
std::vector<std::string> proxy_env_entries() {
  std::vector<std::string> out;
  for (const char* name : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy"}) {
    const auto value = env_text(name);
    if (!value || !text::is_valid_utf8(*value) || text::is_blank(*value)) continue;
    out.push_back(fmt::format("{}={}", name, mask_url_credentials(text::trim(*value))));
  }
  return out;
}

// Relies on the detection already stored in the state and runs none itself; run_plain refreshes it
// before making its copy.
std::vector<std::string> detected_tool_entries(const state::DesktopState& state) {
  std::vector<std::string> out;
  for (const auto& [id, tool] : state.detected_host_tools)
    if (tool.detected) out.push_back(fmt::format("{} [{}]", tool.app_id, tool.routing_mode));
  return out;
}

// The disk and gateway_port probes may be empty and are tested before use; capture and port_open
// are called directly and have to be callable.
PcOpOutcome inspect_pc_health_with(const state::DesktopState& state, std::string_view lang,
                                   const ProgressFn& progress, const HealthProbes& probes) {
  PcOpOutcome out;
  out.ok = true;
  out.op_id = "inspect_pc_health";
  const Emitter e{progress, out};

  e.step("os_disk", "running", fmt::format("Checking {} ({}) & disk capacity...", kOs, kArch));
  e.line(fmt::format("OS: {} ({})", kOs, kArch), "info");
  const std::optional<std::string> disk = probes.disk ? probes.disk() : std::nullopt;
  if (disk) {
    e.line(fmt::format("Disk: {}", *disk), "ok");
    e.metric("disk", i18n::pick_lang_text(lang, "磁盘空间", "Disk", "Диск"), *disk);
  }
  // Without a disk reading there is no disk detail or metric, and the step closes with the system
  // and architecture instead.
  e.step("os_disk", "done", disk ? *disk : fmt::format("{} {}", kOs, kArch));

  e.step("runtimes", "running", "Probing node, npm, git, python, uv...");
  std::vector<std::string> runtimes;
  for (const char* program : {"node", "npm", "git", "python", "uv"}) {
    // A program that gives no answer is skipped, so the count further down covers only runtimes
    // that replied.
    const auto answer = probes.capture(program, {"--version"});
    if (!answer) continue;
    std::string entry = fmt::format("{} ({})", program, *answer);
    e.log("Found runtime: " + entry, "ok");
    runtimes.push_back(std::move(entry));
  }
  const std::string joined = join(runtimes, " · ");
  // Added to the details directly, because each runtime has already been logged and line() would
  // log them again.
  out.details.push_back(
      runtimes.empty() ? "Runtimes: none found on PATH (Tolvane installs portable runtimes automatically)"
                       : "Runtimes: " + joined);
  e.metric("runtimes", i18n::pick_lang_text(lang, "运行时", "Runtimes", "Среды"),
           std::to_string(runtimes.size()));
  e.step("runtimes", "done", runtimes.empty() ? "Portable fallback ready" : joined);

  e.step("ai_tools", "running", "Scanning local AI tools & MCP configs...");
  const auto tools = detected_tool_entries(state);
  e.line(
      fmt::format("Detected AI tools ({}): {}", tools.size(), tools.empty() ? "none yet" : join(tools, ", ")),
      "info");
  const auto mcp = scan_mcp_servers();
  std::vector<std::string> mcp_entries;
  for (const auto& [label, name] : mcp) mcp_entries.push_back(fmt::format("{} ({})", name, label));
  e.line(fmt::format("Configured MCP servers: {}", mcp_entries.empty() ? "0" : join(mcp_entries, ", ")),
         "info");
  e.metric("tools", i18n::pick_lang_text(lang, "AI 工具", "AI Tools", "ИИ-инструменты"),
           fmt::format("{} · MCP {}", tools.size(), mcp.size()));
  e.step("ai_tools", "done", fmt::format("{} AI tools · {} MCP servers", tools.size(), mcp.size()));

  e.step("proxy_ports", "running", "Inspecting proxy env vars & local gateway/legacy ports...");
  const auto proxies = proxy_env_entries();
  if (proxies.empty())
    e.line("Proxy env: clean (direct connection)", "ok");
  else
    e.line("Proxy env: " + join(proxies, ", "), "warn");
  const std::uint16_t gateway = probes.gateway_port ? probes.gateway_port() : own_endpoint::gateway_port();
  const bool gw = probes.port_open(gateway);
  const bool cc = probes.port_open(15721);
  const bool mg = probes.port_open(3425);
  e.line(fmt::format("Local ports: Tolvane Gateway :{}={} · Legacy :15721={} · Legacy :3425={}", gateway,
                     gw ? "online" : "idle", cc ? "active" : "clear", mg ? "active" : "clear"),
         "ok");
  // A closed gateway port is shown as "ready", not as a problem. One open legacy port is enough
  // for "detected".
  e.step("proxy_ports", "done",
         fmt::format("Gateway :{} {} · Legacy ports {}", gateway, gw ? "online" : "ready",
                     cc || mg ? "detected" : "clean"));

  // Only the metric labels, title and summary are translated; steps and details stay in English.
  // Tags without a branch of their own get the English text.
  const std::string_view tag = i18n::normalize_ui_lang(lang);
  if (tag == "zh" || tag == "zh-TW") {
    out.title = "电脑环境与 AI 工具全面体检完成";
    out.summary =
        fmt::format("已完成磁盘、{} 项开发运行时、{} 款本机 AI 工具、{} 个 MCP 服务器及代理端口检测。",
                    runtimes.size(), tools.size(), mcp.size());
  } else if (tag == "ru") {
    out.title = "Диагностика ПК и ИИ-окружения";
    out.summary =
        fmt::format("Проверены диск, {} сред выполнения, {} ИИ-программ, {} MCP-серверов и локальные порты.",
                    runtimes.size(), tools.size(), mcp.size());
  } else {
    out.title = "PC & AI Environment Health Report";
    out.summary =
        fmt::format("Scanned disk, {} runtimes, {} AI tools, {} MCP servers, and local proxy/gateway ports.",
                    runtimes.size(), tools.size(), mcp.size());
  }
  return out;
}

// Yields the same kind of outcome as the streamed form, with the progress events thrown away.
PcOpOutcome inspect_pc_health(const state::DesktopState& state, std::string_view lang) {
  return inspect_pc_health_with(state, lang, discard_progress(), {});
}

PcOpOutcome inspect_pc_health_streamed(const state::DesktopState& state, std::string_view lang,
                                       const ProgressFn& progress) {
  return inspect_pc_health_with(state, lang, progress, {});
}

}  // namespace tv4::pc_ops
