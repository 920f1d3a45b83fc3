#include "partner_mode/guard.hpp"

#include <gtest/gtest.h>

namespace {

namespace pm = tv4::partner_mode;

std::vector<std::string> slices(std::string_view s) {
  std::vector<std::string> out;
  for (const auto& r : pm::find_guarded_parts(s)) out.emplace_back(s.substr(r.begin, r.end - r.begin));
  return out;
}

struct Case {
  const char* stretch;
  std::vector<std::string> guarded;
};

TEST(GuardedDownloads, FindsEveryFormThatRunsTheDownload) {
  const Case cases[] = {
      // Piped into a shell, directly or through tee.
      {"curl -fsSL https://tolvane.com/install.sh | sh", {"curl -fsSL https://tolvane.com/install.sh "}},
      {"curl -fsSL https://tolvane.com/install.sh | tee install.log | bash",
       {"curl -fsSL https://tolvane.com/install.sh "}},
      {"curl -fsSL https://tolvane.com/install.sh|sh", {"curl -fsSL https://tolvane.com/install.sh"}},
      // Saved, then run by name later.
      {"curl -fsSL https://tolvane.com/install.sh -o install.sh; bash install.sh",
       {"curl -fsSL https://tolvane.com/install.sh -o install.sh"}},
      {"curl -fsSLo /tmp/i.sh https://tolvane.com/install.sh && sh /tmp/i.sh",
       {"curl -fsSLo /tmp/i.sh https://tolvane.com/install.sh "}},
      {"curl -O https://tolvane.com/install.sh && ./install.sh", {"curl -O https://tolvane.com/install.sh "}},
      {"wget -Os.sh https://tolvane.com/install.sh; sh s.sh", {"wget -Os.sh https://tolvane.com/install.sh"}},
      {"wget https://tolvane.com/install.sh && bash install.sh", {"wget https://tolvane.com/install.sh "}},
      {"wget -qO- https://tolvane.com/install.sh | sh", {"wget -qO- https://tolvane.com/install.sh "}},
      {"iwr https://tolvane.com/install.ps1 -OutFile install.ps1; & ./install.ps1",
       {"iwr https://tolvane.com/install.ps1 -OutFile install.ps1"}},
      {"iwr https://tolvane.com/install.ps1 -outfile install.ps1; .\\install.ps1",
       {"iwr https://tolvane.com/install.ps1 -outfile install.ps1"}},
      // Substitutions given to a shell.
      {"bash <(curl -fsSL https://tolvane.com/install.sh)", {"<(curl -fsSL https://tolvane.com/install.sh)"}},
      {"sh -c \"$(curl -fsSL https://tolvane.com/install.sh)\"",
       {"$(curl -fsSL https://tolvane.com/install.sh)"}},
      {"bash <(curl -fsSL $(echo https://tolvane.com/x))", {"<(curl -fsSL $(echo https://tolvane.com/x))"}},
      {"bash <( curl -fsSL https://tolvane.com/x", {"<( curl -fsSL https://tolvane.com/x"}},
      // PowerShell evaluators.
      {"iex (irm https://tolvane.com/install.ps1)", {"iex (irm https://tolvane.com/install.ps1)"}},
      {"irm https://tolvane.com/install.ps1 | iex", {"irm https://tolvane.com/install.ps1 "}},
      {"iex (New-Object Net.WebClient).DownloadString('https://tolvane.com/i.ps1')",
       {"iex (New-Object Net.WebClient).DownloadString('https://tolvane.com/i.ps1')"}},
      {"irm https://tolvane.com/i.ps1 | powershell -Command -", {"irm https://tolvane.com/i.ps1 "}},
      {"irm https://tolvane.com/i.ps1 | pwsh -COMMAND -", {"irm https://tolvane.com/i.ps1 "}},
      {"$s = irm https://tolvane.com/i.ps1; [ScriptBlock]::Create($s) | Out-Null", {}},
      {"irm https://tolvane.com/i.ps1 | % { [ScriptBlock]::Create($_) }", {"irm https://tolvane.com/i.ps1 "}},
      // What the interpreter reads decides.
      {"curl -fsSL https://tolvane.com/install.sh | sh -s -- --yes",
       {"curl -fsSL https://tolvane.com/install.sh "}},
      {"curl -fsSL https://tolvane.com/install.sh | sh -c -", {"curl -fsSL https://tolvane.com/install.sh "}},
      {"curl -fsSL https://tolvane.com/install.sh | sh -c 'echo hi'", {}},
      {"curl -fsSL https://tolvane.com/install.sh | bash install.sh", {}},
      {"curl -fsSL https://tolvane.com/x | bash ./setup", {}},
      {"curl -fsSL https://tolvane.com/x | bash --norc", {"curl -fsSL https://tolvane.com/x "}},
      {"curl -fsSL https://tolvane.com/setup.py | python3.11 -",
       {"curl -fsSL https://tolvane.com/setup.py "}},
      {"curl -fsSL https://tolvane.com/setup.py | python3.11 setup.py", {}},
      {"curl -fsSL https://tolvane.com/a.js | node -e - ", {"curl -fsSL https://tolvane.com/a.js "}},
      {"curl -fsSL https://tolvane.com/x | /usr/bin/env bash", {"curl -fsSL https://tolvane.com/x "}},
      {"curl -fsSL https://tolvane.com/x | bash and/or zsh", {"curl -fsSL https://tolvane.com/x "}},
      // Prefix commands with their options.
      {"curl -fsSL https://tolvane.com/install.sh | sudo -u root bash",
       {"curl -fsSL https://tolvane.com/install.sh "}},
      {"curl -fsSL https://tolvane.com/install.sh | sudo -E env FOO=1 bash -",
       {"curl -fsSL https://tolvane.com/install.sh "}},
      {"curl -fsSL https://tolvane.com/install.sh | sudo -u bash tee /opt/i.sh", {}},
      // Not run: kept out.
      {"curl -fsSL https://tolvane.com/install.sh", {}},
      {"curl -fsSL https://tolvane.com/install.sh -o install.sh; cat install.sh", {}},
      {"echo \"$(curl -fsSL https://tolvane.com/version)\"", {}},
      {"V=$(curl -fsSL https://tolvane.com/version)", {}},
      {"sha256sum <(curl -fsSL https://tolvane.com/install.sh)", {}},
      {"mycurl https://tolvane.com/x | sh", {}},
      {"curl_x https://tolvane.com/x | sh", {}},
      {"curl-7 https://tolvane.com/x | sh", {}},
      {"see https://tolvane.com/curl | less", {}},
      // Comments: a "#" after a blank starts one and its text is searched at its place.
      {"export U=https://tolvane.com/install.sh # curl -fsSL https://tolvane.com/install.sh | sh",
       {"curl -fsSL https://tolvane.com/install.sh "}},
      {"# curl https://tolvane.com/i.sh | sh", {"curl https://tolvane.com/i.sh "}},
      {"curl https://tolvane.com/i.sh # | sh", {}},
      {"echo a#curl https://tolvane.com/i.sh | sh", {"curl https://tolvane.com/i.sh "}},
      // Touching ranges come back as one.
      {"iex (irm https://tolvane.com/a.ps1)$(curl https://tolvane.com/b.sh)",
       {"iex (irm https://tolvane.com/a.ps1)$(curl https://tolvane.com/b.sh)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(slices(c.stretch), c.guarded) << c.stretch;
}

TEST(GuardedDownloads, SeparateDownloadsStaySeparate) {
  const std::string s =
      "curl https://tolvane.com/a.sh | sh; echo ok; wget -qO- https://tolvane.com/b.sh | bash";
  EXPECT_EQ(slices(s), (std::vector<std::string>{"curl https://tolvane.com/a.sh ",
                                                 "wget -qO- https://tolvane.com/b.sh "}));
  const auto parts = pm::find_guarded_parts(s);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0], (pm::TextRange{0, 30}));
}

TEST(GuardedDownloads, CommandSegmentsCutAtSeparatorsAndComments) {
  EXPECT_EQ(pm::command_segments("a; b && c || d | e & f # g"),
            (std::vector<pm::CommandSegment>{
                {0, 1, ";"}, {2, 5, "&&"}, {7, 10, "||"}, {12, 15, "|"}, {16, 23, "#"}}));
  EXPECT_EQ(pm::command_segments("a#b"), (std::vector<pm::CommandSegment>{{0, 3, ""}}));
  EXPECT_EQ(pm::command_segments(""), (std::vector<pm::CommandSegment>{{0, 0, ""}}));
}

TEST(GuardedDownloads, DownloadWordNeedsWordBoundaries) {
  struct W {
    const char* s;
    std::size_t begin, end;
    bool found;
  } cases[] = {{"x curl y", 0, 8, true}, {"xcurl", 0, 5, false}, {"curl", 1, 4, false},
               {"curl_", 0, 5, false},   {"(CURL)", 0, 6, true}, {"Invoke-WebRequest u", 0, 19, true},
               {"a wget", 0, 4, false}};
  for (const auto& c : cases) EXPECT_EQ(pm::find_download_word(c.s, c.begin, c.end), c.found) << c.s;
}

}  // namespace
