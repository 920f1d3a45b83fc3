/*
 * Checks which links the desktop server agrees to open in the browser, and that it hands exactly
 * those to the system's opener. The first test calls allowed_external_url directly with a table of
 * addresses. The others post to the open-url endpoint of a running DesktopServer, with a stub
 * xdg-open on PATH that writes its arguments to a file, so a test sees what was opened by reading
 * that file.
 */
#include "server/external_url.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "desktop_server.hpp"
#include "relay_doctor/profile.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tv4::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ExternalUrlAllowList, VendorAddressesAsTextPresetOriginsParsed) {
  // The second entry has spaces around it, which must not matter, and a port that belongs to its
  // origin. The third is not https and the fourth cannot be parsed; neither may allow anything or
  // disturb the other entries.
  const std::vector<std::string> presets{"https://docs.relay.example/start",
                                         " https://help.relay.example:8443/ ", "http://plain.example/docs",
                                         "not a url"};
  // want is the exact text to open, or nullopt for a refusal. Vendor addresses are compared as
  // text and come back only trimmed, so an upper-case scheme is refused and no slash is added to a
  // bare host. Preset addresses are parsed and come back normalised: host in lower case, port 443
  // dropped, "/" added where the path is empty. A user name or password leads to refusal, while an
  // empty user part is simply removed.
  struct Case {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {" https://tolvane.com/pricing\n", "https://tolvane.com/pricing"},
      {"https://tolvane.com", "https://tolvane.com"},
      {"https://tv4.io/", std::nullopt},  // no domain of the vendor's
      {"https://tolvane.com/status", "https://tolvane.com/status"},
      {"https://relay.tolvane.com/v1/models", "https://relay.tolvane.com/v1/models"},
      {"https://relay.tolvane.com", std::nullopt},  // the API host only with a path
      {"https://tolvane.comx/", std::nullopt},
      {"https://tolvane.com.evil.example/", std::nullopt},
      {"http://tolvane.com/", std::nullopt},
      {"HTTPS://tolvane.com/", std::nullopt},
      // the repository ends at the text's end, "/", "?" or "#"
      {"https://github.com/tolvane/tolvane-desktop", "https://github.com/tolvane/tolvane-desktop"},
      {"https://github.com/tolvane/tolvane-desktop/releases",
       "https://github.com/tolvane/tolvane-desktop/releases"},
      {"https://github.com/tolvane/tolvane-desktop?tab=readme",
       "https://github.com/tolvane/tolvane-desktop?tab=readme"},
      {"https://github.com/tolvane/tolvane-desktop#readme",
       "https://github.com/tolvane/tolvane-desktop#readme"},
      {"https://github.com/tolvane/tolvane-desktop-fork", std::nullopt},
      {"https://github.com/tolvane/tolvane-desktop.evil.example/", std::nullopt},
      {"https://github.com/tolvane/other", std::nullopt},
      // a preset's origin with any path, in its serialised form
      {"https://docs.relay.example/other/path?q=1#top", "https://docs.relay.example/other/path?q=1#top"},
      {"https://DOCS.relay.example/a", "https://docs.relay.example/a"},
      {"https://docs.relay.example", "https://docs.relay.example/"},
      {"https://docs.relay.example:443/a", "https://docs.relay.example/a"},
      {"http://docs.relay.example/a", std::nullopt},
      {"https://docs.relay.example:8443/a", std::nullopt},
      {"https://user@docs.relay.example/a", std::nullopt},
      {"https://user:pw@docs.relay.example/a", std::nullopt},
      {"https://:pw@docs.relay.example/a", std::nullopt},
      {"https://@docs.relay.example/a", "https://docs.relay.example/a"},
      {"https://docs.relay.example.evil.example/a", std::nullopt},
      {"https://help.relay.example:8443/faq", "https://help.relay.example:8443/faq"},
      {"https://help.relay.example/faq", std::nullopt},
      {"https://plain.example/docs", std::nullopt},  // its preset address is not https
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_external_url(c.url, VendorSites{}, presets), c.want) << c.url;
}

class OpenUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(t / "bin");
    // One argument per line, appended, so several openings add up in the file and an address split
    // into two arguments would show as two lines. The shell is named by its full path because PATH
    // holds nothing but this folder.
    test::write_file(t / "bin" / "xdg-open",
                     "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (t / "opened.txt").string() + "'\n");
    // Without the execute bit the stub could not be started.
    fs::permissions(t / "bin" / "xdg-open", fs::perms(0755));
  }
  std::optional<test::RawResponse> post(const std::string& url, bool token = true) {
    return s.request("POST", "/api/system/open-url",
                     "Content-Type: application/json\r\n" +
                         (token ? "x-tolvane-token: " + s.state.session_token + "\r\n" : std::string()),
                     nlohmann::json{{"url", url}}.dump());
  }
  // Returns soon after the file appears, or as empty text once the wait is over. The extra 50 ms
  // gives the stub time to write its line, as the shell creates the file first. A test that
  // expects nothing spends the whole wait.
  std::string opened(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end && !fs::exists(t / "opened.txt"))
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(50ms);
    return fs::exists(t / "opened.txt") ? test::read_file(t / "opened.txt") : std::string();
  }

  // The order of these members matters: path is made from t, and both variables are set before s
  // starts the server. PATH is replaced, not extended, so no real opener is found on it.
  // TV4_NO_BROWSER is cleared because a value from the tester's own environment would keep links
  // from being opened.
  test::TempDir t;
  test::ScopedEnv path{"PATH", (t / "bin").string()};
  test::ScopedEnv browser{"TV4_NO_BROWSER", std::nullopt};
  test::DesktopServer s;
};

TEST_F(OpenUrl, OpensAllowedLinksAndRefusesTheRest) {
  struct Case {
    std::string url;
    bool token;
    unsigned status;
    std::string body;
  } cases[] = {
      {"https://evil.example/", true, 400, "external URL is outside official Tolvane allowlist"},
      {"https://github.com/tolvane/tolvane-desktopx", true, 400,
       "external URL is outside official Tolvane allowlist"},
      {"https://tolvane.com/docs", false, 401, "unauthorized loopback request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = post(c.url, c.token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->body, c.body);
  }
  // Has to come before the accepted link, since the file is never emptied within a test.
  EXPECT_EQ(opened(300ms), "");

  // The spaces around the address are dropped before it is opened, while its query is kept.
  auto res = post("  https://tolvane.com/docs?lang=en  ");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204u);
  EXPECT_EQ(res->body, "");
  EXPECT_EQ(opened(5s), "https://tolvane.com/docs?lang=en\n");
}

TEST_F(OpenUrl, OpensTheDocumentationAndSupportPagesOfTheBuiltInRelayPresets) {
  const auto presets = relay_doctor::profile::load_provider_profiles();
  ASSERT_FALSE(presets.empty());
  // A multiset, because a page used by two presets, or as both docs and support page, is posted
  // and opened more than once.
  std::multiset<std::string> expected;
  for (const auto& p : presets) {
    for (const std::string& page : {p.docs_url, p.support_url}) {
      SCOPED_TRACE(page);
      auto res = post(page);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 204u) << res->body;
      // Expects the page exactly as the preset writes it. Since the endpoint opens the normalised
      // form, a preset address with, say, a bare host and no slash would be opened with one and
      // never match.
      expected.insert(page);
    }
  }
  // Each link starts its own opener, so they may finish in any order.
  const auto lines = [&] {
    std::multiset<std::string> out;
    std::istringstream in(opened(0ms));
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  // Polls until all the lines are there; opened(0ms) does not wait for the file, so the waiting is
  // done here. The comparison after the loop then reports any difference.
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end && lines() != expected) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lines(), expected);
}

TEST_F(OpenUrl, NoBrowserSettingStillAnswersNoContent) {
  // Replaces the cleared variable of the fixture for this test. The value counts as set in spite
  // of its spaces and capitals, and the caller still gets 204 although no opener is started.
  test::ScopedEnv off{"TV4_NO_BROWSER", " Yes "};
  auto res = post("https://tolvane.com/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204u);
  EXPECT_EQ(opened(500ms), "");
}

}  // namespace
}  // namespace tv4::server
