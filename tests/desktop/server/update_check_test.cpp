/*
 * Checks the version parser and the update check endpoint that relies on a vendor manifest. The
 * fixture points the download root at a loopback server; check() sets that server's next reply,
 * sends one request to the desktop server and returns the parsed JSON. The endpoint answers 200
 * even when the manifest cannot be fetched or read, so failures are told apart by the ok and error
 * fields.
 */
#include "server/update_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop_server.hpp"
#include "endpoints/endpoint_settings.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"

namespace tv4::server {
namespace {

using Triple = std::array<std::uint64_t, 3>;

TEST(VersionTriple, ParsesTheNumericCoreOnly) {
  struct Case {
    std::string text;
    std::optional<Triple> want;
  } cases[] = {
      {"0.14.2", Triple{0, 14, 2}},
      {" v0.15.0\n", Triple{0, 15, 0}},
      {"Vv1.2.3", Triple{1, 2, 3}},  // every leading v goes
      {"0.15", Triple{0, 15, 0}},
      {"7", Triple{7, 0, 0}},
      {"0.15.0-beta.1", Triple{0, 15, 0}},
      {"0.15.0+build7", Triple{0, 15, 0}},
      {"1.2.3.4", Triple{1, 2, 3}},  // a fourth part is not read
      {"0.14.10", Triple{0, 14, 10}},
      {"18446744073709551615.0.0", Triple{18446744073709551615ull, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},  // beyond 64 bits
      {"latest", std::nullopt},
      {"", std::nullopt},
      {"1..2", std::nullopt},
      {"1.", std::nullopt},
      {"1.x.2", std::nullopt},
      {"-1.0.0", std::nullopt},
      {"1.2.3x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_triple(c.text), c.want) << c.text;
}

// The manifest host of the vendor's settings replaced by a loopback server
// answering one fixed reply.
class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = endpoints::endpoint_settings();
    auto local = saved;
    // The port is already known here, because the manifest member is constructed before SetUp
    // runs.
    local.vendor_download_root = "http://127.0.0.1:" + std::to_string(manifest.port());
    endpoints::set_endpoint_settings(local);
  }
  // Runs before the members are destroyed, so the settings stop pointing at the loopback server
  // before it goes away.
  void TearDown() override { endpoints::set_endpoint_settings(saved); }
  std::string root() const { return "http://127.0.0.1:" + std::to_string(manifest.port()); }

  nlohmann::ordered_json check(std::string status, std::string body) {
    {
      // The lock has to end with this block. The manifest handler takes the same mutex, so holding
      // it across the request would leave the handler waiting for the lock and the request waiting
      // for the handler.
      std::lock_guard lock(mu);
      answer = status.empty() ? std::string() : test::FakeHttpServer::reply(status, body);
    }
    auto res = s.request("GET", "/api/update/check");
    EXPECT_TRUE(res);
    // ASSERT macros cannot be used in a function that returns a value, so a missing response is
    // recorded above and null JSON goes back instead of a dereference.
    if (!res) return {};
    EXPECT_EQ(res->status, 200u);
    EXPECT_EQ(res->header("Content-Type"), "application/json");
    return nlohmann::ordered_json::parse(res->body);
  }

  // A proxy set in the developer's environment could catch the manifest request before it reaches
  // the loopback server, so both spellings are cleared before the desktop server is constructed.
  test::ScopedEnv no_proxy_lower{"http_proxy", std::nullopt};
  test::ScopedEnv no_proxy_upper{"HTTP_PROXY", std::nullopt};
  test::ScopedEnv no_all_lower{"all_proxy", std::nullopt};
  test::ScopedEnv no_all_upper{"ALL_PROXY", std::nullopt};
  // Guards answer, which the test writes and the manifest handler reads. Both are declared before
  // manifest so that they outlive its handler.
  std::mutex mu;
  std::string answer;
  test::FakeHttpServer manifest{[this](const std::string&) {
    std::lock_guard lock(mu);
    return answer;
  }};
  endpoints::EndpointSettings saved;
  test::DesktopServer s;
};

// The address reported whenever the manifest offers none that is accepted.
constexpr const char* kDefaultDownload = "https://tolvane.com/download/linux";
constexpr const char* kInstall = "curl -fsSL https://tolvane.com/linux | sh";
constexpr const char* kReleases = "https://github.com/tolvane/tolvane-desktop/releases/";

TEST_F(UpdateCheck, ComparesTheManifestVersionAndVetsItsAddresses) {
  struct Case {
    std::string manifest;
    std::string latest;
    bool available;
    std::string download;
    // JSON rather than a string because the field can be null: " ab12 " is trimmed to "ab12",
    // while a blank or absent digest becomes null.
    nlohmann::json sha256;
  } cases[] = {
      {R"({"version":"v0.15.0","download_url":"https://download.tolvane.com/x.dmg","sha256":" ab12 "})",
       "0.15.0", true, kDefaultDownload, "ab12"},
      {R"({"version":"0.14.10","url":"https://github.com/tolvane/tolvane-desktop/a.zip"})", "0.14.10", true,
       "https://github.com/tolvane/tolvane-desktop/a.zip", nullptr},
      {R"({"version":"0.14.2"})", "0.14.2", false, kDefaultDownload, nullptr},
      {R"({"version":"0.15.0-beta.1","sha256":"   "})", "0.15.0-beta.1", true, kDefaultDownload, nullptr},
      {R"({"version":"latest","download_url":"https://downloads.example.net/tolvane.dmg"})", "latest", false,
       kDefaultDownload, nullptr},
      // a trusted address goes out exactly as given, blanks included
      {R"({"version":"0.14.1","download_url":"  https://tolvane.com/download/linux/0.14.1.dmg "})", "0.14.1",
       false, "  https://tolvane.com/download/linux/0.14.1.dmg ", nullptr},
      {R"({"version":"0.15.0","download_url":"HTTPS://tolvane.com/x.dmg"})", "0.15.0", true, kDefaultDownload,
       nullptr},
      // a present non-text download_url does not fall back to url
      {R"({"version":"0.15.0","download_url":7,"url":"https://tolvane.com/u.dmg"})", "0.15.0", true,
       kDefaultDownload, nullptr},
      {R"({"download_url":"https://tolvane.com.example/x.dmg"})", "0.14.2", false, kDefaultDownload, nullptr},
      {R"({"version":12})", "0.14.2", false, kDefaultDownload, nullptr},
      {R"(["not","an","object"])", "0.14.2", false, kDefaultDownload, nullptr},
  };
  // Versions compare by number, so 0.14.10 is newer than 0.14.2 although it sorts lower as text. A
  // beta suffix is ignored in the comparison but kept in latest_version. An unreadable version is
  // reported as given with no update, and an absent or non-text one is replaced by the current
  // version.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    const auto got = check("200 OK", c.manifest);
    EXPECT_EQ(got["ok"], true);
    EXPECT_EQ(got["current_version"], "0.14.2");
    EXPECT_EQ(got["latest_version"], c.latest);
    EXPECT_EQ(got["update_available"], c.available);
    EXPECT_EQ(got["platform"], "linux");
    EXPECT_EQ(got["download_url"], c.download);
    EXPECT_EQ(got["install_cmd"], kInstall);
    EXPECT_EQ(got["sha256"], c.sha256);
    // The leading v of the manifest is already gone from latest_version, so "v0.15.0" leads to
    // "tag/v0.15.0" and not to a doubled v.
    EXPECT_EQ(got["release_notes_url"], std::string(kReleases) + "tag/v" + c.latest);
    EXPECT_EQ(got["error"], nullptr);
  }
  // The download host itself is trusted, and the request names the program.
  const auto own = check("200 OK", R"({"version":"0.15.0","download_url":")" + root() + R"(/d/x.dmg"})");
  EXPECT_EQ(own["download_url"], root() + "/d/x.dmg");
  const auto requests = manifest.requests();
  // Calling back() on an empty vector is undefined, so the test has to stop here if no request
  // arrived.
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(requests.back().starts_with("GET /download/linux/manifest.json HTTP/1.1\r\n"))
      << requests.back();
  EXPECT_NE(requests.back().find("\r\nUser-Agent: Tolvane-Desktop/0.14.2\r\n"), std::string::npos);
}

TEST_F(UpdateCheck, FailuresAnswerTwoHundredWithTheirText) {
  std::vector<std::string> keys;
  // The body offers 9.9.9, yet the answer below keeps 0.14.2, which shows that the body of a
  // failed reply is not used.
  const auto failed = check("500 Internal Server Error", R"({"version":"9.9.9"})");
  // ordered_json keeps the keys as they came over the wire, so this list fixes their order as well
  // as their names.
  for (const auto& [k, v] : failed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "current_version", "latest_version", "update_available",
                                            "platform", "download_url", "install_cmd", "sha256",
                                            "release_notes_url", "error"}));
  EXPECT_EQ(failed, nlohmann::ordered_json::parse(R"({"ok":false,"current_version":"0.14.2",
      "latest_version":"0.14.2","update_available":false,"platform":"linux",
      "download_url":"https://tolvane.com/download/linux","install_cmd":"curl -fsSL https://tolvane.com/linux | sh",
      "sha256":null,"release_notes_url":"https://github.com/tolvane/tolvane-desktop/releases/latest",
      "error":"manifest HTTP 500"})"));
  EXPECT_EQ(check("404 Not Found", "")["error"], "manifest HTTP 404");
  EXPECT_EQ(check("200 OK", "{\"version\":")["error"], "invalid manifest json");
  const auto closed = check("", "");  // connection closed without an answer
  EXPECT_EQ(closed["ok"], false);
  // The prefix alone is compared, since the rest is the detail of the network failure.
  EXPECT_TRUE(closed["error"].get<std::string>().starts_with("network error: ")) << closed["error"];
}

}  // namespace
}  // namespace tv4::server
