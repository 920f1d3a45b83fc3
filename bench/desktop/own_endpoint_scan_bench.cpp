// One full own-endpoint recompute over a home with 20 tool configurations and
// every shell start-up file and PowerShell profile, against reading the same
// files whole without looking at them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "own_endpoint/scan.hpp"
#include "support/ratio.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tv4::own_endpoint::ToolEnv;

// Builds a throwaway home directory once and times two passes over it: a plain read of the files
// written there, and the scan that lists tools with their own endpoint. The home records each path
// it writes and carries the environment handed to the scan, so both passes rest on the same data.
// The variables in that environment have to point below the root the files were written to, or the
// scan would look elsewhere. Both benchmarks fetch the home before their loops, which keeps its
// construction out of the timing.
struct Home {
  fs::path root;
  std::vector<fs::path> files;
  ToolEnv env;
};

void put(Home& h, const fs::path& rel, const std::string& text) {
  const fs::path p = h.root / rel;
  // An output stream does not create folders, so the parents come first. The temporary stream
  // closes at the end of its statement, which flushes the text before anything reads it. Each call
  // should name a new path, since a repeated one would be read twice by the baseline.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  h.files.push_back(p);
}

std::string shell_file(int n) {
  std::string s = "# generated\n";
  // Forty unrelated exports come before the one that matters, so a top-down reader has to pass
  // them. The number n keeps files apart: 2 gives VAR_2_0 to VAR_2_39 and the host
  // relay2.example.com.
  for (int i = 0; i < 40; ++i)
    s += "export VAR_" + std::to_string(n) + "_" + std::to_string(i) + "=\"value $i\"\n";
  s += "export ANTHROPIC_BASE_URL=https://relay" + std::to_string(n) + ".example.com\n";
  s += "alias ll='ls -l'\nexport PATH=\"$HOME/bin:$PATH\"\n";
  return s;
}

const Home& home() {
  static const Home h = [] {
    Home out;
    // Static, so that the folder outlives this lambda; Home stores only paths into it.
    static const tv4::test::TempDir temp;
    const std::string templ = temp.path().string();
    out.root = templ;
    // One provider has a literal URL and the other names a variable, OC_URL, which gets its value
    // in env.vars below.
    const std::string provider = R"({"provider":{"a":{"options":{"baseURL":"https://oc.example.com/v1"}},
        "b":{"options":{"baseURL":"{env:OC_URL}"}}},"model":"x"})";
    put(out, ".claude/settings.json",
        R"({"env":{"ANTHROPIC_BASE_URL":"https://cc.example.com","ANTHROPIC_AUTH_TOKEN":"t"},"apiKeyHelper":"k"})");
    put(out, ".claude.json", R"({"projects":{}})");
    put(out, ".codex/config.toml",
        "model_provider = \"acme\"\n[model_providers.acme]\nbase_url = \"https://acme.example.com\"\n"
        "env_key = \"ACME_KEY\"\n[model_providers.other]\nbase_url = \"https://other.example.com\"\n");
    put(out, ".codex/auth.json", R"({"OPENAI_API_KEY":"sk-x"})");
    // Two folders times three names make six files with the same provider text; the xdg folder is
    // the one XDG_CONFIG_HOME names below.
    for (const char* dir : {"xdg/opencode", ".config/opencode"})
      for (const char* f : {"opencode.json", "opencode.jsonc", "config.json"})
        put(out, fs::path(dir) / f, provider);
    put(out, "named-opencode.json", provider);
    // The appdata folder stands under the root and is named by the APPDATA variable set below.
    put(out, "appdata/Code/User/settings.json",
        R"({"claudeCode.environmentVariables":[{"name":"ANTHROPIC_BASE_URL","value":"https://vs.example.com"}]})");
    put(out, "appdata/Zed/settings.json",
        R"({"language_models":{"anthropic":{"api_url":"https://z.example.com"}}})");
    put(out, ".config/zed/settings.json",
        R"({"language_models":{"ollama":{"api_url":"http://localhost:11434"}}})");
    put(out, "appdata/Claude/claude_desktop_config.json", R"({"mcpServers":{}})");
    put(out, ".openclaw/config.json", R"({"baseUrl":"https://claw.example.com"})");
    put(out, ".gemini/settings.json", R"({"theme":"x"})");
    put(out, ".aider.conf.yml", "model: x\n");
    put(out, "appdata/CherryStudio/config.json", "{}");
    put(out, "appdata/Trae/User/settings.json", "{}");
    // Counts 0 to 5 over the six shell files, so each one exports a different relay host.
    int n = 0;
    for (const char* f : {".bashrc", ".bash_profile", ".profile", ".zshrc", ".zprofile", ".zshenv"})
      put(out, f, shell_file(n++));
    for (const char* f : {"Documents/PowerShell/Microsoft.PowerShell_profile.ps1",
                          "Documents/WindowsPowerShell/Microsoft.PowerShell_profile.ps1"})
      put(out, f, "$env:ANTHROPIC_BASE_URL = 'https://ps.example.com'\n$env:OTHER = $env:PATH\n");
    out.env = tv4::own_endpoint::sandbox_tool_environment(out.root);
    // This assignment replaces whatever variables the environment held, so it has to follow the
    // call that creates it.
    out.env.vars = {{"APPDATA", (out.root / "appdata").string()},
                    {"XDG_CONFIG_HOME", (out.root / "xdg").string()},
                    {"OPENCODE_CONFIG", (out.root / "named-opencode.json").string()},
                    {"OC_URL", "https://env.example.com"},
                    {"SHELL", "/bin/zsh"}};
    return out;
  }();
  return h;
}

void BM_ReadFilesWhole(benchmark::State& state) {
  const Home& h = home();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& f : h.files) {
      std::ifstream in(f, std::ios::binary);
      // The extra parentheses around the first iterator keep this from being parsed as a function
      // declaration.
      std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // Summing the sizes gives the optimizer barrier below a value that depends on each read.
      bytes += s.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadFilesWhole)->Unit(benchmark::kMicrosecond);

void BM_FullRecompute(benchmark::State& state) {
  const Home& h = home();
  for (auto _ : state) {
    auto tools = tv4::own_endpoint::list_own_endpoint_tools(h.env, 15790);
    // The expected count follows from the files and variables set up in home(), so a change there
    // that adds or drops a tool must change this number too. The check keeps a scan that misses
    // tools from being reported as a fast one.
    if (tools.size() != 6) state.SkipWithError("unexpected tool list");
    benchmark::DoNotOptimize(tools);
  }
}
BENCHMARK(BM_FullRecompute)->Unit(benchmark::kMicrosecond);
TV4_BENCH_RATIO("BM_FullRecompute", "BM_ReadFilesWhole");

}  // namespace
