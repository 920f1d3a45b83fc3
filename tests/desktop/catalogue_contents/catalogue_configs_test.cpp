// Runs the configuration actions of the shipped catalogue through the core
// executor into a sandbox home and checks that every file it writes is one the
// tool itself can read: strict JSON where the tool reads strict JSON, JSONC
// where it accepts comments, TOML and YAML by their own parsers; and that a
// home that already holds the user's settings keeps them.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "blueprint/executor.hpp"
#include "catalogue_sandbox.hpp"
#include "config_editor/values.hpp"
#include "json/reader.hpp"
#include "patch_merge/patch_merge.hpp"
#include "snapshot_store/store.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tv4::blueprint;
using tv4::test::read_file;
using tv4::test::TempDir;
using tv4::test::write_file;

using tv4::test::catalogue_ids;
using tv4::test::CatalogueHome;

constexpr std::string_view kToken = "tv4_loc_0123456789abcdef0123456789abcdef";
constexpr std::string_view kAnthropic = "http://127.0.0.1:15790/anthropic";
constexpr std::string_view kOpenai = "http://127.0.0.1:15790/openai";

struct Home : CatalogueHome {
  Home() : CatalogueHome(15790, std::string(kToken)) {}
};

enum class Format { StrictJson, Jsonc, Toml, Yaml, Text };

// Which reader each tool applies to its own file. Tools built on VS Code,
// Zed, OpenCode and OpenClaw (JSON5) accept comments; everything else that
// ends in .json is read as plain JSON.
Format format_of(const fs::path& file) {
  const std::string p = file.generic_string();
  const std::string ext = file.extension().string();
  if (ext == ".toml") return Format::Toml;
  if (ext == ".yaml" || ext == ".yml") return Format::Yaml;
  if (ext == ".jsonc") return Format::Jsonc;
  if (ext == ".json") {
    for (const char* lenient : {"/Code/User/settings.json", "/Trae/User/settings.json", "/zed/settings.json",
                                "/.openclaw/openclaw.json"})
      if (p.ends_with(lenient)) return Format::Jsonc;
    return Format::StrictJson;
  }
  return Format::Text;
}

// The reader's own verdict on a file, empty when it reads.
std::string parse_problem(const fs::path& file) {
  const std::string text = read_file(file);
  switch (format_of(file)) {
    case Format::StrictJson:
    case Format::Jsonc: {
      const bool strict = format_of(file) == Format::StrictJson;
      auto v = strict ? tv4::json::parse_strict(text) : tv4::json::parse_jsonc(text);
      if (!v) return v.error().message();
      return "";
    }
    case Format::Toml:
      try {
        (void)toml::parse(text);
        return "";
      } catch (const toml::parse_error& e) {
        return std::string(e.description());
      }
    case Format::Yaml:
      try {
        const auto docs = YAML::LoadAll(text);
        return docs.size() == 1 ? "" : "not exactly one YAML document";
      } catch (const YAML::Exception& e) {
        return e.what();
      }
    case Format::Text: return "";
  }
  return "";
}

nlohmann::json read_value(const fs::path& file) {
  const std::string text = read_file(file);
  switch (format_of(file)) {
    case Format::StrictJson:
    case Format::Jsonc: {
      auto v = tv4::json::parse_jsonc(text);
      return v ? tv4::json::to_nlohmann(*v) : nlohmann::json();
    }
    case Format::Toml: {
      std::ostringstream os;
      os << toml::json_formatter{toml::parse(text)};
      return nlohmann::json::parse(os.str());
    }
    case Format::Yaml: return tv4::config_editor::parse_yaml_value(text).value_or(nlohmann::json());
    case Format::Text: return nlohmann::json();
  }
  return nlohmann::json();
}

// Every placeholder of the run was expanded: none may reach a tool's file.
std::string leftover_placeholder(const std::string& text) {
  for (const char* p : {"${LOCAL_GW_", "${SANDBOX_", "${TV4_", "${USERPROFILE}", "${PROJECT_ROOT}", "${HOME}",
                        "%APPDATA%", "%LOCALAPPDATA%"})
    if (text.find(p) != std::string::npos) return p;
  return "";
}

TEST(CatalogueConfigs, EveryEntryWritesFilesItsToolReadsIntoAnEmptyHome) {
  for (const auto& id : catalogue_ids()) {
    SCOPED_TRACE(id);
    Home home;
    std::vector<std::string> errors;
    const auto written = home.install(id, errors);
    EXPECT_EQ(errors, std::vector<std::string>{});
    for (const auto& f : written) {
      SCOPED_TRACE(f.string());
      ASSERT_TRUE(fs::exists(f));
      EXPECT_EQ(parse_problem(f), "");
      EXPECT_EQ(leftover_placeholder(read_file(f)), "");
    }
  }
}

// A value found at a JSON Pointer, or nullopt.
std::optional<nlohmann::json> at_pointer(const nlohmann::json& doc, const std::string& pointer) {
  try {
    return doc.at(nlohmann::json::json_pointer(pointer));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool list_has(const nlohmann::json& doc, const std::string& pointer, const nlohmann::json& element) {
  const auto list = at_pointer(doc, pointer);
  return list && list->is_array() && std::ranges::find(*list, element) != list->end();
}

struct SeedFile {
  std::string rel;  // below the sandbox root
  std::string text;
};
struct Expect {
  std::string rel;
  std::string pointer;
  std::optional<nlohmann::json> value;  // nullopt: must be gone
};
struct ListHas {
  std::string rel;
  std::string pointer;
  nlohmann::json element;
};
struct UserHome {
  std::string id;
  std::vector<SeedFile> files;
  std::vector<std::string> comments;  // texts that must survive in the seeded files
  std::vector<Expect> values;
  std::vector<ListHas> lists;
};

const std::string kA(kAnthropic), kO(kOpenai), kT(kToken);

const std::vector<UserHome>& user_homes() {
  static const std::vector<UserHome> homes = {
      {"claude-code",
       {{"home/.claude/settings.json",
         R"j({"theme":"dark","env":{"MY_TOOL_HOME":"/opt/tool","ANTHROPIC_API_KEY":"sk-ant-user-own",)j"
         R"j("ANTHROPIC_BASE_URL":"https://relay.example.com"},"permissions":{"deny":["Bash(rm -rf:*)"]}})j"},
        {"home/.claude.json", R"j({"numStartups":7,"projects":{"/work/app":{"allowedTools":[]}}})j"}},
       {},
       {{"home/.claude/settings.json", "/theme", "dark"},
        {"home/.claude/settings.json", "/env/MY_TOOL_HOME", "/opt/tool"},
        {"home/.claude/settings.json", "/env/ANTHROPIC_API_KEY", std::nullopt},
        {"home/.claude/settings.json", "/env/ANTHROPIC_BASE_URL", kA},
        {"home/.claude/settings.json", "/env/ANTHROPIC_AUTH_TOKEN", kT},
        {"home/.claude.json", "/numStartups", 7},
        {"home/.claude.json", "/projects/~1work~1app/allowedTools", nlohmann::json::array()},
        {"home/.claude.json", "/hasCompletedOnboarding", true}},
       {{"home/.claude/settings.json", "/permissions/deny", "Bash(rm -rf:*)"},
        {"home/.claude/settings.json", "/permissions/deny", "Read(./.env)"}}},
      {"codex-cli",
       {{"home/.codex/config.toml",
         "# my own notes\nmodel = \"o3\"\n\n[projects.\"/work/app\"]\ntrust_level = \"trusted\"\n\n"
         "[mcp_servers.github]\ncommand = \"gh-mcp\" # started by hand\n"},
        {"home/.codex/auth.json",
         R"j({"OPENAI_API_KEY":null,"tokens":{"id_token":"a","access_token":"b","refresh_token":"c"},)j"
         R"j("last_refresh":"2026-11-01T10:00:00Z"})j"}},
       {"# my own notes", "# started by hand"},
       {{"home/.codex/config.toml", "/projects/~1work~1app/trust_level", "trusted"},
        {"home/.codex/config.toml", "/mcp_servers/github/command", "gh-mcp"},
        {"home/.codex/config.toml", "/mcp_servers/context7/command", "npx"},
        {"home/.codex/config.toml", "/model_provider", "tv4_gateway"},
        {"home/.codex/config.toml", "/model_providers/tv4_gateway/base_url", kO + "/v1"},
        {"home/.codex/config.toml", "/model_providers/tv4_gateway/wire_api", "responses"},
        {"home/.codex/config.toml", "/model_providers/tv4_gateway/experimental_bearer_token", kT},
        {"home/.codex/auth.json", "/tokens", std::nullopt},
        {"home/.codex/auth.json", "/last_refresh", "2026-11-01T10:00:00Z"},
        {"home/.codex/auth.json", "/OPENAI_API_KEY", kT},
        {"home/.codex/auth.json", "/auth_mode", "apikey"}},
       {}},
      {"opencode",
       {{"appdata/opencode/opencode.jsonc",
         "{\n  // picked in the theme menu\n  \"theme\": \"tokyonight\",\n  \"provider\": {\n    \"ollama\": "
         "{\n"
         "      \"npm\": \"@ai-sdk/openai-compatible\",\n      \"options\": { \"baseURL\": "
         "\"http://localhost:11434/v1\" },\n"
         "    },\n  },\n}\n"}},
       {"// picked in the theme menu"},
       {{"appdata/opencode/opencode.jsonc", "/theme", "tokyonight"},
        {"appdata/opencode/opencode.jsonc", "/provider/ollama/options/baseURL", "http://localhost:11434/v1"},
        {"appdata/opencode/opencode.jsonc", "/provider/tv4-openai/options/baseURL", kO + "/v1"},
        {"appdata/opencode/opencode.jsonc", "/provider/tv4-anthropic/options/apiKey", kT}},
       {}},
      {"vscode-claude",
       {{"appdata/Code/User/settings.json",
         "{\n  // bigger text for the projector\n  \"editor.fontSize\": 15,\n  "
         "\"claudeCode.environmentVariables\": [\n"
         "    { \"name\": \"HTTPS_PROXY\", \"value\": \"http://proxy.example:8080\" },\n  ],\n}\n"}},
       {"// bigger text for the projector"},
       {{"appdata/Code/User/settings.json", "/editor.fontSize", 15}},
       {{"appdata/Code/User/settings.json",
         "/claudeCode.environmentVariables",
         {{"name", "HTTPS_PROXY"}, {"value", "http://proxy.example:8080"}}},
        {"appdata/Code/User/settings.json",
         "/claudeCode.environmentVariables",
         {{"name", "ANTHROPIC_BASE_URL"}, {"value", kA}}}}},
      {"zed",
       {{"appdata/zed/settings.json",
         "// Zed settings\n{\n  \"vim_mode\": true,\n  \"theme\": \"One Dark\",\n}\n"}},
       {"// Zed settings"},
       {{"appdata/zed/settings.json", "/vim_mode", true},
        {"appdata/zed/settings.json", "/language_models/anthropic/api_url", kA},
        {"appdata/zed/settings.json", "/language_models/openai_compatible/tv4_gateway/api_url", kO + "/v1"}},
       {}},
      {"openclaw",
       {{"home/.openclaw/openclaw.json",
         "// OpenClaw\n{\n  \"channels\": { \"telegram\": { \"enabled\": true } },\n}\n"}},
       {"// OpenClaw"},
       {{"home/.openclaw/openclaw.json", "/channels/telegram/enabled", true},
        {"home/.openclaw/openclaw.json", "/models/providers/tv4-openai/baseUrl", kO + "/v1"}},
       {}},
      {"hermes-agent",
       {{"home/.hermes/config.yaml",
         "# hermes notes\nterminal:\n  backend: local  # stay on this machine\n  timeout: 180\n"}},
       {"# hermes notes", "# stay on this machine"},
       {{"home/.hermes/config.yaml", "/terminal/backend", "local"},
        {"home/.hermes/config.yaml", "/terminal/timeout", 180},
        {"home/.hermes/config.yaml", "/model/base_url", kO + "/v1"},
        {"home/.hermes/config.yaml", "/model/api_key", kT}},
       {}},
      {"sillytavern",
       {{"localappdata/TV4/apps/SillyTavern/config.yaml",
         "# SillyTavern server\nbasicAuthMode: false\nport: 8000\nclaude:\n  enableSystemPromptCache: "
         "false\n"}},
       {"# SillyTavern server"},
       {{"localappdata/TV4/apps/SillyTavern/config.yaml", "/basicAuthMode", false},
        {"localappdata/TV4/apps/SillyTavern/config.yaml", "/claude/cachingAtDepth", 2}},
       {}},
      {"codewhale",
       {{"home/.codewhale/config.toml", "# whale settings\ntheme = \"dark\"\n"}},
       {"# whale settings"},
       {{"home/.codewhale/config.toml", "/theme", "dark"},
        {"home/.codewhale/config.toml", "/providers/tv4_gateway/api_key", kT}},
       {}},
      {"cline",
       {{"appdata/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json",
         R"j({"mcpServers":{"github":{"command":"gh-mcp","args":[]}}})j"}},
       {},
       {{"appdata/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json",
         "/mcpServers/github/command", "gh-mcp"},
        {"appdata/Code/User/globalStorage/saoudrizwan.claude-dev/settings/cline_mcp_settings.json",
         "/mcpServers/context7/command", "npx"}},
       {}},
      {"bp-anti-hallucination-web",
       {{"project/CLAUDE.md", "# Shop backend\n\nUse pnpm, never npm.\n"},
        {"project/AGENTS.md", "Run `make check` before every commit.\n"},
        {"home/.claude.json", R"j({"numStartups":3,"mcpServers":{"github":{"command":"gh-mcp"}}})j"}},
       {"Use pnpm, never npm.", "Run `make check` before every commit.",
        "<!-- TV4:BEGIN:bp-anti-hallucination-web -->"},
       {{"home/.claude.json", "/mcpServers/github/command", "gh-mcp"},
        {"home/.claude.json", "/mcpServers/context7/command", "npx"},
        {"home/.claude.json", "/numStartups", 3}},
       {}},
      {"bp-multi-agent-worktree",
       {{"project/.worktreeinclude", "config/local.yml\n"}},
       {"config/local.yml", "<!-- TV4:END:bp-multi-agent-worktree -->"},
       {},
       {}},
  };
  return homes;
}

TEST(CatalogueConfigs, AHomeWithTheUsersOwnSettingsKeepsThem) {
  for (const auto& user : user_homes()) {
    SCOPED_TRACE(user.id);
    Home home;
    for (const auto& f : user.files) {
      fs::create_directories(home.at(f.rel).parent_path());
      write_file(home.at(f.rel), f.text);
    }
    std::vector<std::string> errors;
    const auto written = home.install(user.id, errors);
    EXPECT_EQ(errors, std::vector<std::string>{});
    for (const auto& f : written) {
      SCOPED_TRACE(f.string());
      EXPECT_EQ(parse_problem(f), "");
      EXPECT_EQ(leftover_placeholder(read_file(f)), "");
    }
    for (const auto& c : user.comments) {
      bool found = false;
      for (const auto& f : user.files)
        found = found || read_file(home.at(f.rel)).find(c) != std::string::npos;
      EXPECT_TRUE(found) << "comment lost: " << c;
    }
    for (const auto& e : user.values) {
      SCOPED_TRACE(e.rel + " " + e.pointer);
      const auto got = at_pointer(read_value(home.at(e.rel)), e.pointer);
      if (e.value) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, *e.value);
      } else {
        EXPECT_FALSE(got.has_value()) << got->dump();
      }
    }
    for (const auto& l : user.lists)
      EXPECT_TRUE(list_has(read_value(home.at(l.rel)), l.pointer, l.element))
          << l.rel << " " << l.element.dump();
  }
}

// Applying a preset again replaces its own sections and leaves one of each.
TEST(CatalogueConfigs, SectionsMergeOnceWhenAPresetRunsAgain) {
  Home home;
  std::vector<std::string> errors;
  (void)home.install("bp-anti-hallucination-web", errors);
  (void)home.install("bp-anti-hallucination-web", errors);
  EXPECT_EQ(errors, std::vector<std::string>{});
  for (const char* rel : {"project/CLAUDE.md", "project/AGENTS.md"}) {
    const std::string text = read_file(home.at(rel));
    const std::string begin = "<!-- TV4:BEGIN:bp-anti-hallucination-web -->";
    const auto first = text.find(begin);
    ASSERT_NE(first, std::string::npos) << rel;
    EXPECT_EQ(text.find(begin, first + 1), std::string::npos) << rel;
  }
}

}  // namespace
