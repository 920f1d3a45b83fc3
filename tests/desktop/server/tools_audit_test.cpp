/*
 * Drives the audit endpoint of a running desktop server and checks how the query string and the
 * browser's request headers decide the answer. The fixture puts HOME and PATH in a temporary
 * folder and points the registry addresses at a loopback server that counts its requests. The
 * tests zero that counter before a request and read it afterwards to tell whether versions were
 * looked up.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/server/desktop_server.hpp"
#include "endpoints/endpoint_settings.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace tv4::server {
namespace {

struct ToolsAudit : ::testing::Test {
  test::TempDir home;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv path_env{"PATH", (home.path() / "bin").string()};
  // Raised by the registry's handler and read by the test body, hence atomic; it must stay
  // declared before registry, whose handler uses it.
  std::atomic<int> lookups{0};
  test::FakeHttpServer registry{[this](const std::string&) {
    ++lookups;
    // npm keeps the version at the top level and PyPI keeps it under info, so this one body suits
    // both.
    return test::FakeHttpServer::reply("200 OK", "{\"version\":\"9.9.9\",\"info\":{\"version\":\"9.9.9\"}}");
  }};
  // Copied before the constructor body changes the shared settings, so that the destructor can put
  // them back.
  endpoints::EndpointSettings saved = endpoints::endpoint_settings();
  test::DesktopServer server;

  ToolsAudit() {
    auto s = saved;
    const std::string base = "http://127.0.0.1:" + std::to_string(registry.port());
    s.public_npm_registry = s.cn_npm_registry = s.pypi_base = base;
    endpoints::set_endpoint_settings(s);
  }
  ~ToolsAudit() override { endpoints::set_endpoint_settings(saved); }
};

TEST_F(ToolsAudit, QueryDecidesLanguageAndLookups) {
  struct Case {
    std::string target;
    int status;
    std::string first_badge;  // empty: not checked
    bool looked_up;
  };
  // Key order and unknown keys do not matter, but a repeated key is refused even when both values
  // agree.
  const std::vector<Case> cases = {
      {"/api/tools/audit", 200, "未检测到", false},
      {"/api/tools/audit?lang=en&check_latest=true&x=1", 200, "Not detected", true},
      {"/api/tools/audit?check_latest=false&lang=ja", 200, "未検出", false},
      {"/api/tools/audit?check_latest=1", 400, "", false},
      {"/api/tools/audit?check_latest=true&check_latest=true", 400, "", false},
      {"/api/tools/audit?lang=en&lang=ru", 400, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    lookups = 0;
    auto res = server.request("GET", c.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(lookups > 0, c.looked_up);
    if (c.status != 200) {
      EXPECT_TRUE(res->body.starts_with("Failed to deserialize query string: ")) << res->body;
      continue;
    }
    const auto j = nlohmann::json::parse(res->body);
    EXPECT_EQ(j["tools"][0]["current_status_badge"], c.first_badge);
    EXPECT_EQ(j["tools"][0].contains("latest_version"), c.looked_up);
  }
  auto res = server.request("GET", "/api/tools/audit?check_latest=1");
  EXPECT_EQ(res->body, "Failed to deserialize query string: provided string was not `true` or `false`");
}

TEST_F(ToolsAudit, CrossSiteBrowserRequestsAreRefused) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"Sec-Fetch-Site: cross-site\r\n", 403},
      {"Origin: https://evil.example\r\n", 403},
      {"Origin: http://127.0.0.1:1234\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"Sec-Fetch-Site: none\r\n", 200},
  };
  for (const auto& [headers, status] : cases) {
    lookups = 0;
    auto res = server.request("GET", "/api/tools/audit?check_latest=true", headers);
    ASSERT_TRUE(res) << headers;
    EXPECT_EQ(res->status, status) << headers;
    if (status == 403) {
      EXPECT_TRUE(res->body.empty());
      // The request asks for lookups, so a zero count shows that the refusal came before them.
      EXPECT_EQ(lookups, 0);
    }
  }
}

}  // namespace
}  // namespace tv4::server
