#include "tool_optimizer/detect.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "i18n/text.hpp"
#include "shell_path/shell_path.hpp"
#include "state/data_dir.hpp"

namespace tv4::tool_optimizer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionArgs[] = {"--version"};
constexpr std::string_view kClaudeBins[] = {"claude.cmd", "claude.exe", "claude"};
constexpr std::string_view kCodexBins[] = {"codex.cmd", "codex.exe", "codex"};
constexpr std::string_view kGeminiBins[] = {"gemini.cmd", "gemini.exe", "gemini"};
constexpr std::string_view kOpencodeBins[] = {"opencode.cmd", "opencode.exe", "opencode"};
constexpr std::string_view kOpenclawBins[] = {"openclaw.cmd", "openclaw.exe", "openclaw"};
constexpr std::string_view kAiderBins[] = {"aider.exe", "aider"};

const std::array<OptimizerTool, 6> kCatalogue = {{
    {"claude-code", "Claude Code", kClaudeBins, kVersionArgs,
     "npm install -g @anthropic-ai/claude-code@latest", "@anthropic-ai/claude-code", std::nullopt},
    {"codex-cli", "Codex CLI / Desktop", kCodexBins, kVersionArgs, "npm install -g @openai/codex@latest",
     "@openai/codex", std::nullopt},
    {"gemini-cli", "Gemini CLI", kGeminiBins, kVersionArgs, "npm install -g @google/gemini-cli@latest",
     "@google/gemini-cli", std::nullopt},
    {"opencode", "OpenCode", kOpencodeBins, kVersionArgs, "npm install -g opencode-ai@latest", "opencode-ai",
     std::nullopt},
    {"openclaw", "OpenClaw", kOpenclawBins, kVersionArgs, "npm install -g openclaw@latest", "openclaw",
     std::nullopt},
    {"aider", "Aider", kAiderBins, kVersionArgs, "uv tool upgrade aider-chat", std::nullopt, "aider-chat"},
}};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::string> env_home(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || trim(v).empty()) return std::nullopt;
  return std::string(v);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::vector<std::string> split_path(std::string_view value) {
  std::vector<std::string> out;
  for (;;) {
    const auto colon = value.find(':');
    out.emplace_back(value.substr(0, colon));
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  return out;
}

}  // namespace

std::span<const OptimizerTool> tool_catalogue() { return kCatalogue; }

const OptimizerTool* find_tool(std::string_view id) {
  for (const auto& t : kCatalogue) {
    if (t.id == id) return &t;
  }
  return nullptr;
}

fs::path home_dir() {
  if (auto h = env_home("HOME")) return *h;
  if (auto h = env_home("USERPROFILE")) return *h;
  return state::system_temp_dir();
}

bool home_is_fallback() { return !env_home("HOME") && !env_home("USERPROFILE"); }

ConfigLocation tool_config_path(const fs::path& home, std::string_view tool_id) {
  if (tool_id == "claude-code") return {home / ".claude" / "settings.json", "~/.claude/settings.json"};
  if (tool_id == "codex-cli") return {home / ".codex" / "config.toml", "~/.codex/config.toml"};
  if (tool_id == "gemini-cli") return {home / ".gemini" / "settings.json", "~/.gemini/settings.json"};
  if (tool_id == "opencode") {
    const fs::path dir = home / ".config" / "opencode";
    std::string_view chosen = "opencode.json";
    for (std::string_view name : {"opencode.json", "opencode.jsonc", "config.json"}) {
      if (is_regular(dir / name)) {
        chosen = name;
        break;
      }
    }
    return {dir / chosen, "~/.config/opencode/" + std::string(chosen)};
  }
  if (tool_id == "aider") return {home / ".aider.conf.yml", "~/.aider.conf.yml"};
  if (tool_id == "openclaw") return {home / ".openclaw" / "openclaw.json", "~/.openclaw/openclaw.json"};
  const std::string file = std::string(tool_id) + ".json";
  return {home / ".tolvane" / file, "~/.tolvane/" + file};
}

bool tool_footprint_exists(const fs::path& home, std::string_view tool_id) {
  if (is_regular(tool_config_path(home, tool_id).full_path)) return true;
  std::vector<fs::path> data;
  if (tool_id == "claude-code") {
    data = {home / ".claude", home / ".claude.json"};
  } else if (tool_id == "codex-cli") {
    data = {home / ".codex"};
  } else if (tool_id == "gemini-cli") {
    data = {home / ".gemini" / "oauth_creds.json", home / ".gemini" / "google_accounts.json"};
  } else if (tool_id == "opencode") {
    data = {home / ".config" / "opencode"};
  } else if (tool_id == "openclaw") {
    data = {home / ".openclaw"};
  }
  for (const auto& p : data) {
    if (exists_any(p)) return true;
  }
  return false;
}

std::vector<fs::path> search_dirs() {
  std::vector<fs::path> dirs;
  // Empty and relative entries would resolve against whatever directory the
  // server runs in: skipped.
  if (const char* path = std::getenv("PATH")) {
    for (auto& entry : split_path(path)) {
      if (!entry.empty() && entry.front() == '/') dirs.emplace_back(entry);
    }
  }
  for (auto& d : shell_path::user_bin_dirs(home_dir())) dirs.emplace_back(d);
  dirs.push_back(state::resolve_data_dir() / "sandbox" / "shims");
  for (auto& d : shell_path::well_known_bin_dirs()) dirs.emplace_back(d);
  return dirs;
}

std::optional<fs::path> find_tool_binary(std::span<const std::string_view> binary_names) {
  for (const auto& dir : search_dirs()) {
    for (auto name : binary_names) {
      fs::path candidate = dir / name;
      if (is_regular(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> version_from_output(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool cut =
        i == text.size() || text[i] == ',' || text[i] == '(' || text[i] == ')' || is_space(text[i]);
    if (!cut) continue;
    std::string_view token = trim(text.substr(start, i - start));
    start = i + 1;
    while (!token.empty() && token.front() == 'v') token.remove_prefix(1);
    const auto dot = token.find('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    const std::string_view major = token.substr(0, dot);
    bool digits = true;
    for (char c : major) digits = digits && is_digit(c);
    if (!digits || dot + 1 >= token.size() || !is_digit(token[dot + 1])) continue;
    std::size_t n = 0;
    while (n < token.size() && (is_alnum(token[n]) || token[n] == '-' || token[n] == '.')) ++n;
    if (n > 0) return std::string(token.substr(0, n));
  }
  return std::nullopt;
}

ToolDetection detect_tool(std::span<const std::string_view> binary_names,
                          std::span<const std::string_view> version_args, std::chrono::milliseconds limit) {
  ToolDetection det;
  det.program = find_tool_binary(binary_names);
  if (!det.program) return det;
  det.installed = true;
  // A hung program is killed with its process group and counts as installed
  // without a version.
  auto run = runtime::run_with_timeout(prepare_tool_command(*det.program, version_args), limit);
  if (!run || run->exit_code != 0) return det;
  det.version = version_from_output(run->stdout_text + "\n" + run->stderr_text);
  return det;
}

std::optional<std::string> path_with_tool_dir(const fs::path& program) {
  if (!program.has_parent_path()) return std::nullopt;
  const fs::path dir = program.parent_path();
  const char* current = std::getenv("PATH");
  const std::vector<std::string> entries =
      current != nullptr ? split_path(current) : std::vector<std::string>{};
  for (const auto& e : entries) {
    if (fs::path(e) == dir) return std::nullopt;
  }
  const std::string dir_text = dir.string();
  if (dir_text.find(':') != std::string::npos) return std::nullopt;
  std::string out = dir_text;
  for (const auto& e : entries) {
    out += ':';
    out += e;
  }
  return out;
}

runtime::CommandSpec new_tool_command(const fs::path& program) {
  return runtime::CommandSpec(program.string());
}

std::optional<std::string> path_env_text(std::string_view path_value) {
  std::size_t i = 0;
  while (i < path_value.size()) {
    const auto c = static_cast<unsigned char>(path_value[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > path_value.size()) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(path_value[i + k]) & 0xC0) != 0x80) return std::nullopt;
    }
    i += len;
  }
  return std::string(path_value);
}

runtime::CommandSpec set_path_env(runtime::CommandSpec cmd, std::string text) {
  cmd.set_env("PATH", std::move(text));
  return cmd;
}

runtime::CommandSpec prepare_tool_command(const fs::path& program, std::span<const std::string_view> args) {
  runtime::CommandSpec cmd = new_tool_command(program);
  for (auto a : args) cmd.arg(std::string(a));
  if (auto v = path_with_tool_dir(program)) {
    if (auto text = path_env_text(*v)) cmd = set_path_env(std::move(cmd), std::move(*text));
  }
  return cmd;
}

std::optional<VersionTriple> parse_version(std::string_view text) {
  text = trim(text);
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  text = text.substr(0, text.find('-'));
  std::uint64_t parts[3] = {0, 0, 0};
  bool more = true;  // a missing minor or patch part reads as "0"
  for (int i = 0; i < 3; ++i) {
    std::string_view part = "0";
    if (more) {
      const auto dot = text.find('.');
      part = text.substr(0, dot);
      more = dot != std::string_view::npos;
      if (more) text.remove_prefix(dot + 1);
    }
    const auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (part.empty() || ec != std::errc{} || ptr != part.data() + part.size()) return std::nullopt;
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

std::expected<std::string, std::string> opencode_upgrade_command(std::uint8_t code, std::string_view lang) {
  if (code == kOpencodeAi) return "npm install -g opencode-ai@latest";
  if (code == kOpencodeCli) return "npm install -g @opencode/cli@latest";
  return std::unexpected(std::string(i18n::lang_text(
      lang, "OpenCode 不是通过 npm 安装的（或无法确认），请用当初的安装方式更新它。",
      "OpenCode 不是透過 npm 安裝的（或無法確認），請用當初的安裝方式更新它。",
      "OpenCode was installed another way than npm (or Tolvane could not tell); update it the same way you "
      "installed it.",
      "OpenCode は npm "
      "以外の方法でインストールされています（または確認できません）。インストールしたときと同じ方法"
      "で更新してください。",
      "OpenCode가 npm이 아닌 다른 방법으로 설치됐어요(또는 확인할 수 없어요). 설치할 때와 같은 방법으로 "
      "업데이트해 "
      "주세요.",
      "OpenCode установлен не через npm (или это не удалось проверить); обновите его тем же способом, каким "
      "устанавливали.")));
}

std::expected<std::optional<std::string>, std::string> npm_package_for(std::string_view tool_id,
                                                                       std::uint8_t opencode_code,
                                                                       std::string_view lang) {
  if (tool_id == "opencode" && opencode_code != kOpencodeNotProbed) {
    auto cmd = opencode_upgrade_command(opencode_code, lang);
    if (!cmd) return std::unexpected(cmd.error());
    return std::optional<std::string>(opencode_code == kOpencodeAi ? "opencode-ai" : "@opencode/cli");
  }
  const OptimizerTool* row = find_tool(tool_id);
  if (row == nullptr || !row->npm_package) return std::optional<std::string>();
  return std::optional<std::string>(std::string(*row->npm_package));
}

}  // namespace tv4::tool_optimizer
