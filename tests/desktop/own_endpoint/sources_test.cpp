#include "own_endpoint/sources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tv4::own_endpoint::sources {
namespace {

using test::TempDir;
using test::write_file;

struct Seen {
  std::string name;
  std::optional<std::string> value;
  bool dynamic = false;
  unsigned line = 0;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.name << "=" << s.value.value_or("(none)") << (s.dynamic ? " dynamic" : "") << " @" << s.line;
}

std::vector<Seen> shell(std::string_view text) {
  std::vector<Seen> out;
  parse_shell_text(text, SettingSource{"~/.zshrc", 0, SourceKind::ShellRc, false},
                   [&](const SettingSource& s, const VarDefinition& d) {
                     out.push_back({d.name, d.value, d.dynamic, s.line});
                   });
  return out;
}

std::vector<Seen> powershell(std::string_view text) {
  std::vector<Seen> out;
  parse_powershell_text(text, SettingSource{"p.ps1", 0, SourceKind::PowershellProfile, false},
                        [&](const SettingSource& s, const VarDefinition& d) {
                          out.push_back({d.bash_notice ? "(bash)" : d.name, d.value, d.dynamic, s.line});
                        });
  return out;
}

TEST(ShellLines, AssignmentRules) {
  struct Case {
    const char* text;
    std::vector<Seen> seen;
  };
  const std::vector<Case> cases = {
      {"export ANTHROPIC_BASE_URL=\"https://r.example.com/$PATH_PART\"",
       {{"ANTHROPIC_BASE_URL", "https://r.example.com/$PATH_PART", true, 1}}},
      {"export ANTHROPIC_BASE_URL='https://r.example.com/$x'",
       {{"ANTHROPIC_BASE_URL", "https://r.example.com/$x", false, 1}}},
      {"OPENAI_BASE_URL=https://o.example.com  # my relay",
       {{"OPENAI_BASE_URL", "https://o.example.com", false, 1}}},
      {"OPENAI_BASE_URL=$BASE", {{"OPENAI_BASE_URL", "$BASE", true, 1}}},
      {"export CODEX_HOME= /tmp/x", {{"CODEX_HOME", std::nullopt, false, 1}}},
      {"CODEX_HOME= /tmp/x", {}},
      {"export A=\"never closed", {}},
      {"export A=1 B=2", {{"A", "1", false, 1}, {"B", "2", false, 1}}},
      {"export A=1; B=2", {{"A", "1", false, 1}}},
      {"A=1 not-an-id=2", {{"A", "1", false, 1}}},
      {"  # export A=1\n\n\texport\tA=x\r\nno equals here\nexportA=2",
       {{"A", "x", false, 3}, {"exportA", "2", false, 5}}},
      {"A=", {{"A", "", false, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shell(c.text), c.seen);
  }
}

TEST(PowerShellLines, AssignmentRules) {
  struct Case {
    const char* text;
    std::vector<Seen> seen;
  };
  const std::vector<Case> cases = {
      {"$Env:ANTHROPIC_BASE_URL = 'https://r.example.com'",
       {{"ANTHROPIC_BASE_URL", "https://r.example.com", false, 1}}},
      {"$env:OPENAI_BASE_URL=\"https://o.example.com/$v\"",
       {{"OPENAI_BASE_URL", "https://o.example.com/$v", true, 1}}},
      {"$env:OPENAI_API_KEY = $env:OTHER_KEY", {{"OPENAI_API_KEY", "$env:OTHER_KEY", true, 1}}},
      {"$env:X = $env:", {}},
      {"$env:X = $env:-", {}},
      {"$env:X = (Get-Content key.txt)", {{"X", "(Get-Content key.txt)", true, 1}}},
      {"$env:X = plain", {}},
      {"[System.Environment]::SetEnvironmentVariable(\"ANTHROPIC_API_KEY\", \"sk-1\", \"User\")",
       {{"ANTHROPIC_API_KEY", "sk-1", false, 1}}},
      {"[Environment]::SetEnvironmentVariable('HTTPS_PROXY' , 'http://127.0.0.1:7890')",
       {{"HTTPS_PROXY", "http://127.0.0.1:7890", false, 1}}},
      {"[Environment]::SetEnvironmentVariable(NAME, 'x')", {}},
      {"# $env:A='1'\nexport ANTHROPIC_API_KEY=sk", {{"(bash)", std::nullopt, false, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(powershell(c.text), c.seen);
  }
}

TEST(ProfileReading, Utf16WithAMarkIsDecodedAndAnOddBodySkipped) {
  TempDir t;
  auto utf16 = [](std::string_view ascii, bool le) {
    std::string out = le ? std::string("\xFF\xFE") : std::string("\xFE\xFF");
    for (char c : ascii) {
      if (le) {
        out += c;
        out += '\0';
      } else {
        out += '\0';
        out += c;
      }
    }
    return out;
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"le", utf16("$env:A='1'", true), "$env:A='1'"},
      {"be", utf16("$env:A='1'", false), "$env:A='1'"},
      {"odd", utf16("ab", true) + "x", std::nullopt},
      {"lone surrogate", std::string("\xFF\xFE\x00\xD8", 4), std::nullopt},
      {"utf8 with mark", "\xEF\xBB\xBF$env:A='1'", "$env:A='1'"},
      {"not utf8", "\xC3\x28", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(t / c.name, c.bytes);
    EXPECT_EQ(read_profile_text(t / c.name), c.text);
  }
}

std::vector<std::string> locations(const ToolEnv& env) {
  std::vector<std::string> out;
  scan_relay_sources(env, [&](const SettingSource& s, const VarDefinition&) {
    if (s.kind == SourceKind::ShellRc || s.kind == SourceKind::PowershellProfile) out.push_back(s.location);
  });
  return out;
}

TEST(RelaySources, ZshFilesComeFirstBySheLL) {
  TempDir t;
  for (const char* f : {".bashrc", ".profile", ".zshrc", ".zshenv"}) write_file(t / f, "A=1\n");
  struct Case {
    std::optional<std::string> shell;
    std::string os;
    std::vector<std::string> order;
  };
  const std::vector<std::string> zsh = {"~/.zshrc", "~/.zshenv", "~/.bashrc", "~/.profile"};
  const std::vector<std::string> bash = {"~/.bashrc", "~/.profile", "~/.zshrc", "~/.zshenv"};
  const Case cases[] = {
      {"/bin/zsh", "linux", zsh},   {"/usr/local/bin/zsh/", "linux", zsh}, {"/bin/bash", "macos", bash},
      {std::nullopt, "macos", zsh}, {std::nullopt, "linux", bash},         {"/bin/zsh5", "macos", bash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell.value_or("(no SHELL)") + " " + c.os);
    ToolEnv env = own_endpoint::sandbox_tool_environment(t.path());
    env.os = c.os;
    if (c.shell) env.vars["SHELL"] = *c.shell;
    EXPECT_EQ(locations(env), c.order);
  }
}

TEST(RelaySources, ProfilesUnderEveryDocumentsFolderOnce) {
  TempDir t;
  const std::string profile = "$env:A='1'\n";
  write_file(t / "Documents/PowerShell/Microsoft.PowerShell_profile.ps1", profile);
  write_file(t / "Documents/WindowsPowerShell/Microsoft.PowerShell_profile.ps1", profile);
  write_file(t / "OneDrive/Documents/PowerShell/Microsoft.PowerShell_profile.ps1", profile);
  write_file(t / "OneDrive - Beta/Documents/PowerShell/Microsoft.PowerShell_profile.ps1", profile);
  write_file(t / "OneDrive - Alpha/Documents/PowerShell/Microsoft.PowerShell_profile.ps1", profile);
  write_file(t / "Corp/Documents/PowerShell/Microsoft.PowerShell_profile.ps1", profile);
  ToolEnv env = own_endpoint::sandbox_tool_environment(t.path());
  env.os = "linux";
  env.windows_user_env = std::map<std::string, std::string>{
      {"onedrivecommercial", " " + (t / "Corp").string() + " "}, {"OneDrive", (t / "OneDrive").string()}};
  EXPECT_THAT(locations(env), ::testing::ElementsAre(
                                  "~/Documents/PowerShell/Microsoft.PowerShell_profile.ps1",
                                  "~/Documents/WindowsPowerShell/Microsoft.PowerShell_profile.ps1",
                                  "~/OneDrive/Documents/PowerShell/Microsoft.PowerShell_profile.ps1",
                                  "~/Corp/Documents/PowerShell/Microsoft.PowerShell_profile.ps1",
                                  "~/OneDrive - Alpha/Documents/PowerShell/Microsoft.PowerShell_profile.ps1",
                                  "~/OneDrive - Beta/Documents/PowerShell/Microsoft.PowerShell_profile.ps1"));
}

TEST(RelaySources, LookupVarTakesTheFirstDefinitionAndResolvesHomePrefixes) {
  TempDir t;
  struct Case {
    const char* zshrc;
    std::optional<std::string> process;
    std::optional<std::filesystem::path> result;
  };
  const Case cases[] = {
      {"export CODEX_HOME=~/work/codex\n", std::nullopt, t / "work/codex"},
      {"export CODEX_HOME=\"$HOME\"\n", std::nullopt, t.path()},
      {"export CODEX_HOME=${HOME}/a\\b\n", std::nullopt, t / "a\\b"},
      {"export CODEX_HOME=\"$HOME/$SUB\"\nexport CODEX_HOME=/later\n", std::nullopt, std::nullopt},
      {"export CODEX_HOME=\"/opt/$X\"\n", std::nullopt, std::nullopt},
      {"export CODEX_HOME=  /x\nexport CODEX_HOME=/second\n", std::nullopt, "/second"},
      {"export CODEX_HOME=/from-shell\n", "  /from-env ", "/from-env"},
      {"export CODEX_HOME=~other/x\n", std::nullopt, "~other/x"},
      {"export codex_home=/lower\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zshrc);
    write_file(t / ".zshrc", c.zshrc);
    ToolEnv env = own_endpoint::sandbox_tool_environment(t.path());
    if (c.process) env.vars["CODEX_HOME"] = *c.process;
    EXPECT_EQ(lookup_var(env, "CODEX_HOME"), c.result);
  }
}

TEST(RelaySources, DisplayPathShortensOnlyWholeHomeComponents) {
  struct Case {
    const char* home;
    const char* path;
    const char* shown;
  };
  const Case cases[] = {
      {"/home/ann", "/home/ann/.zshrc", "~/.zshrc"},
      {"/home/ann/", "/home/ann/.codex/config.toml", "~/.codex/config.toml"},
      {"/home/ann", "/home/ann", "~/"},
      {"/home/ann", "/home/anna/.zshrc", "/home/anna/.zshrc"},
      {"/home/ann", "/etc/profile", "/etc/profile"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_path(c.home, c.path), c.shown) << c.path;
}

}  // namespace
}  // namespace tv4::own_endpoint::sources
