// The embedded web UI as the built program serves it over HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "program_fixture.hpp"
#include "support/raw_http.hpp"

namespace {

using namespace tv4::test::program;
using ::testing::HasSubstr;
using ::testing::Not;

struct UiPageTest : ProgramTest {
  void SetUp() override {
    ProgramTest::SetUp();
    set_env("TV4_NO_BROWSER", "1");
    daemon = start({"--daemon", "--data-dir=" + data.string()});
    ASSERT_GT(daemon, 0);
    ASSERT_TRUE(eventually([&] { return tv4::instance::probe_healthz(port); }));
    token = nlohmann::json::parse(read_file(data / "config/desktop_ui.json"))["token"];
  }
  std::optional<tv4::test::RawResponse> get(const std::string& target, const std::string& method = "GET") {
    return tv4::test::raw_exchange(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  }
  // The asset named in the page by `attr="/assets/index-…<ext>"`.
  static std::string asset(const std::string& page, const std::string& ext) {
    const auto end = page.find(ext + "\"");
    const auto start = page.rfind("/assets/index-", end);
    return end == std::string::npos || start == std::string::npos
               ? ""
               : page.substr(start, end + ext.size() - start);
  }
  std::string token;
};

TEST_F(UiPageTest, PageCarriesThisRunsTokenAndIsNeverCachedOrFramed) {
  auto page = get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200u);
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->header("Cache-Control"), "no-store");
  EXPECT_EQ(page->header("Content-Security-Policy"),
            "frame-ancestors 'none'; script-src 'self'; style-src 'self'");
  EXPECT_EQ(page->header("X-Frame-Options"), "DENY");
  EXPECT_THAT(page->body, HasSubstr("\n    <meta name=\"tolvane-token\" content=\"" + token + "\" />\n"));
  EXPECT_THAT(page->body, HasSubstr("\n    <meta name=\"tolvane-version\" content=\"0.14.2\" />\n"));
  EXPECT_THAT(page->body, HasSubstr("<div id=\"root\"></div>"));

  // The stored page is served raw and may be cached; it still may not be framed.
  auto raw = get("/index.html");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->status, 200u);
  EXPECT_EQ(raw->header("Cache-Control"), "public, max-age=3600");
  EXPECT_EQ(raw->header("X-Frame-Options"), "DENY");
  EXPECT_THAT(raw->body, HasSubstr("<meta name=\"tolvane-token\" content=\"\" />"));
  EXPECT_THAT(raw->body, HasSubstr("<meta name=\"tolvane-version\" content=\"\" />"));
  EXPECT_THAT(raw->body, Not(HasSubstr(token)));

  auto head = tv4::test::RawConn(port);
  ASSERT_TRUE(head.send("HEAD / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n"));
  auto head_res = head.read_response(std::chrono::seconds(10), true);
  ASSERT_TRUE(head_res);
  EXPECT_EQ(head_res->status, 200u);
  EXPECT_EQ(head_res->body, "");
}

TEST_F(UiPageTest, FilesPageFallbackAndRefusals) {
  auto page = get("/");
  ASSERT_TRUE(page);
  const std::string script = asset(page->body, ".js"), style = asset(page->body, ".css");
  ASSERT_FALSE(script.empty());
  ASSERT_FALSE(style.empty());

  struct Case {
    std::string target;
    unsigned status;
    std::string type;
    const char* body;  // "page": the page with this run's token; nullptr: not checked
    const char* cache;
  };
  const char* files = "public, max-age=3600";
  const std::string text = "text/plain; charset=utf-8", html = "text/html; charset=utf-8";
  const std::vector<Case> cases = {
      {script, 200, "application/javascript; charset=utf-8", nullptr, files},
      {style, 200, "text/css; charset=utf-8", nullptr, files},
      {std::string(style).insert(7, "/"), 200, "text/css; charset=utf-8", nullptr, files},
      {"//assets//" + style.substr(8), 200, "text/css; charset=utf-8", nullptr, files},
      {"/favicon.ico", 200, "image/x-icon", nullptr, files},
      {"/icons/apps/zed.svg", 200, "image/svg+xml", nullptr, files},
      {"/ICONS/apps/zed.svg", 404, text, "not found", nullptr},
      {"/mascot/apple-touch-icon.PNG", 404, text, "not found", nullptr},
      {"/settings", 200, html, "page", "no-store"},
      {"/assets", 200, html, "page", "no-store"},
      {"/assets/", 200, html, "page", "no-store"},
      {"/a/../index.html", 404, text, "not found", nullptr},
      {"/icons/%2e%2e/index.html", 404, text, "not found", nullptr},
      {"/assets/missing.js", 404, text, "not found", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = get(c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->header("Content-Type"), c.type);
    EXPECT_EQ(res->header("Cache-Control"), c.cache ? std::optional<std::string>(c.cache) : std::nullopt);
    if (c.body && std::string_view(c.body) == "page") {
      EXPECT_THAT(res->body, HasSubstr("content=\"" + token + "\""));
    } else if (c.body) {
      EXPECT_EQ(res->body, c.body);
    }
  }
  // A file answer must not be framed either when it is HTML, and is never the page.
  auto js = get(script);
  ASSERT_TRUE(js);
  EXPECT_FALSE(js->header("X-Frame-Options"));
  EXPECT_THAT(js->body, Not(HasSubstr(token)));
}

TEST_F(UiPageTest, EveryAppIconAndMascotImageIsThere) {
  const std::vector<std::string> apps = {"cc-switch",    "cherry-studio",
                                         "claude-code",  "claude-desktop",
                                         "cline",        "codewhale",
                                         "codex-cli",    "codex-desktop",
                                         "hermes-agent", "kilo-code",
                                         "magpie",       "openclaw",
                                         "opencode",     "orca",
                                         "paseo",        "sillytavern",
                                         "stranslate",   "t3-code",
                                         "trae",         "vscode-claude",
                                         "workbuddy",    "zed"};
  std::vector<std::pair<std::string, std::string>> wanted;
  for (const auto& id : apps) wanted.emplace_back("/icons/apps/" + id + ".svg", "image/svg+xml");
  for (const char* name :
       {"tolvane-tiko-logo.gif", "tolvane-tiko-standing.gif", "tiko-bamboo-fan.gif", "tiko-cheer.gif"})
    wanted.emplace_back(std::string("/mascot/") + name, "image/gif");
  for (const char* name : {"tiko-hero.webp", "tiko-logo.webp", "tiko-navbar.webp", "tiko-original.webp"})
    wanted.emplace_back(std::string("/mascot/") + name, "image/webp");
  for (const char* name : {"tiko_gif_preview_sheet.png", "apple-touch-icon.png"})
    wanted.emplace_back(std::string("/mascot/") + name, "image/png");
  for (const auto& [target, type] : wanted) {
    SCOPED_TRACE(target);
    auto res = get(target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200u);
    EXPECT_EQ(res->header("Content-Type"), type);
    EXPECT_FALSE(res->body.empty());
  }
}

}  // namespace
