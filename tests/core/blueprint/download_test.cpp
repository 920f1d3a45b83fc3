/*
 * Exercises downloads against HTTP servers on the loopback interface, then redirect resolution and
 * SHA-256 hashing as plain function calls. Each server is scripted with a callback from request
 * target to reply, and its per-target hit counts show who was really contacted. Loopback URLs go
 * through run_download_worker, while the made-up remote host is requested with fetch_url, and both
 * return either the body or a BlueprintError. The proxy test sets its variables for the whole
 * process, so later tests in the same process run with them too.
 */
#include "blueprint/download.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "http_fixture.hpp"

namespace {

using namespace tv4::blueprint;
using tv4::test::LoopbackHttpServer;
using namespace std::chrono_literals;

TEST(Download, FollowsRedirectAndMapsStatusErrors) {
  LoopbackHttpServer server([](const std::string& target) {
    LoopbackHttpServer::Reply r;
    // The redirect carries a body of its own, so getting "final body" also shows that "moved" is
    // dropped and not joined to the result.
    if (target == "/old") {
      r.status = 302;
      r.reason = "Found";
      r.headers.emplace_back("Location", "/new");
      r.body = "moved";
    } else if (target == "/new") {
      r.body = "final body";
    } else if (target == "/boom") {
      r.status = 500;
      r.reason = "Oops";  // the message uses the standard phrase, not the server's
      r.body = "trace";
    } else if (target == "/empty") {
    } else {
      r.status = 404;
      r.reason = "Not Found";
    }
    return r;
  });

  auto body = run_download_worker(server.url("/old"), 30s);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "final body");

  // Kept in a variable because the error must quote the URL exactly as it was requested.
  const std::string boom = server.url("/boom");
  auto failed = run_download_worker(boom, 30s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), BlueprintError::Kind::AssetDownload);
  EXPECT_EQ(failed.error().message(),
            "asset download failed from '" + boom + "': HTTP 500 Internal Server Error");

  failed = run_download_worker(server.url("/nope"), 30s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "asset download failed from '" + server.url("/nope") + "': HTTP 404 Not Found");

  // An empty 200 body is zero bytes, not an error here.
  body = run_download_worker(server.url("/empty"), 30s);
  ASSERT_TRUE(body) << body.error();
  EXPECT_TRUE(body->empty());
}

TEST(Download, LoopbackNeverUsesTheProxy) {
  LoopbackHttpServer origin(tv4::test::serve_files({{"/a.bin", "from origin"}}));
  const std::string origin_file = origin.url("/a.bin");
  LoopbackHttpServer proxy([origin_file](const std::string& target) {
    LoopbackHttpServer::Reply r;
    if (target == "http://downloads.example.invalid/moved") {
      r.status = 302;
      r.reason = "Found";
      r.headers.emplace_back("Location", origin_file);
    } else {
      r.body = "from proxy";
    }
    return r;
  });
  // The variables can be set only now, because the proxy's port is known once its server is built.
  // The no_proxy variables are cleared since an inherited entry could exempt a host and change
  // which route is taken.
  const std::string proxy_url = proxy.url("");
  ::setenv("http_proxy", proxy_url.c_str(), 1);
  ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  ::setenv("all_proxy", proxy_url.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  auto body = run_download_worker(origin.url("/a.bin"), 30s);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "from origin");
  // Must be checked before the requests below, which do go through the proxy and raise this total.
  EXPECT_EQ(proxy.total_hits(), 0);

  // The same variables do reach a non-loopback URL: the request goes to the
  // (loopback) proxy and never to the named host.
  auto via_proxy = fetch_url(DownloadRequest{"http://downloads.example.invalid/a.bin", 30s, false});
  ASSERT_TRUE(via_proxy) << via_proxy.error();
  EXPECT_EQ(*via_proxy, "from proxy");
  // An HTTP proxy is sent the absolute URL as the request target, whereas an origin server sees
  // just the path. That is why the hit keys differ in form between the two servers.
  EXPECT_EQ(proxy.hits("http://downloads.example.invalid/a.bin"), 1);

  // A redirect from a proxied URL back to this machine goes there directly.
  auto redirected = fetch_url(DownloadRequest{"http://downloads.example.invalid/moved", 30s, false});
  ASSERT_TRUE(redirected) << redirected.error();
  EXPECT_EQ(*redirected, "from origin");
  EXPECT_EQ(proxy.hits(origin_file), 0);
  // One hit comes from the direct download at the top and one from the redirect.
  EXPECT_EQ(origin.hits("/a.bin"), 2);
}

TEST(Download, StalledBodyHitsTheLimit) {
  LoopbackHttpServer server([](const std::string&) {
    LoopbackHttpServer::Reply r;
    r.body = "0123456789";
    // The stall is longer than both the 1s limit and the 15s bound checked below, so a download
    // that waits for the server fails the time check even if it ends in an error.
    r.stall = 20s;
    return r;
  });
  const auto start = std::chrono::steady_clock::now();
  auto failed = run_download_worker(server.url("/slow"), 1s);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), BlueprintError::Kind::AssetDownload);
  EXPECT_NE(failed.error().message().find("timed out"), std::string::npos) << failed.error().message();
  EXPECT_LT(took, 15s);
}

TEST(Download, RefusesOtherSchemesAndUnreachableHosts) {
  auto file = run_download_worker("file:///etc/hostname", 5s);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().kind(), BlueprintError::Kind::AssetDownload);

  // A port nobody listens on: a transport error, not a crash or an empty success.
  int dead_port = 0;
  {
    // The inner scope destroys the server before the request is made, leaving a port number that
    // was valid a moment ago.
    LoopbackHttpServer gone(tv4::test::serve_files({}));
    dead_port = gone.port();
  }
  auto refused = run_download_worker("http://127.0.0.1:" + std::to_string(dead_port) + "/x", 5s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BlueprintError::Kind::AssetDownload);
}

TEST(RedirectTarget, NeverLeavesHttps) {
  struct Case {
    const char* from;
    const char* location;
    // Holding an expected lets one table compare resolved URLs and refusal texts with the same
    // equality check.
    std::expected<std::string, std::string> expected;
  };
  // A relative location replaces the last path segment and loses its fragment: "/a/b" with
  // "c?x=1#frag" gives "/a/c?x=1". A location starting with "//" takes the scheme of the source
  // URL. Moving up from http to https is allowed, but from https every other scheme is refused.
  const Case cases[] = {
      {"http://127.0.0.1:1/a/b", "/new", "http://127.0.0.1:1/new"},
      {"http://127.0.0.1:1/a/b", "c?x=1#frag", "http://127.0.0.1:1/a/c?x=1"},
      {"http://h/a", "https://cdn.example/x", "https://cdn.example/x"},
      {"https://h/a", "https://cdn.example/x", "https://cdn.example/x"},
      {"https://h/a", "//cdn.example/x", "https://cdn.example/x"},
      {"HTTPS://h/a", "/x", "HTTPS://h/x"},
      {"https://h/a", "http://cdn.example/x",
       std::unexpected(std::string("refused a redirect from https to 'http://cdn.example/x'"))},
      {"https://h/a", "ftp://cdn.example/x",
       std::unexpected(std::string("refused a redirect from https to 'ftp://cdn.example/x'"))},
      {"http://h/a", "http://[bad", std::unexpected(std::string("invalid redirect location 'http://[bad'"))},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redirect_target(c.from, c.location), c.expected) << c.from << " -> " << c.location;
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length keeps the leading NUL, at which a plain literal would end. 32 digest bytes
  // make 64 hex characters.
  EXPECT_EQ(sha256_hex(std::string("\0\xff", 2)).size(), 64u);
}

}  // namespace
