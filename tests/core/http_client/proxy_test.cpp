#include "http_client/proxy.hpp"

#include <gtest/gtest.h>

#include <map>

#include "ca_roots.hpp"
#include "http_client/client.hpp"

namespace tv4::http_client {
namespace {

ProxyEnv env_of(std::map<std::string, std::string> vars) {
  return ProxyEnv::from([vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ProxyEnv, ReadsBothSpellingsLowerCaseFirstAndSkipsEmptyValues) {
  auto upper =
      env_of({{"HTTP_PROXY", "up:1"}, {"HTTPS_PROXY", "ups:2"}, {"ALL_PROXY", "all:3"}, {"NO_PROXY", "a"}});
  EXPECT_EQ(upper.http, "up:1");
  EXPECT_EQ(upper.https, "ups:2");
  EXPECT_EQ(upper.all, "all:3");
  EXPECT_EQ(upper.no, "a");
  auto both = env_of(
      {{"http_proxy", "low:1"}, {"HTTP_PROXY", "up:1"}, {"https_proxy", " "}, {"HTTPS_PROXY", "ups:2"}});
  EXPECT_EQ(both.http, "low:1");
  EXPECT_EQ(both.https, "ups:2");  // blank lower case counts as unset
  EXPECT_EQ(env_of({}).http, std::nullopt);
}

TEST(ProxyEnv, ChoosesTheProxyBySchemeWithAllProxyAsFallback) {
  struct Case {
    std::map<std::string, std::string> vars;
    const char* scheme;
    const char* host;
    std::optional<std::string> proxy;
  };
  const std::vector<Case> cases = {
      {{{"http_proxy", "127.0.0.1:8080"}}, "http", "api.example", "http://127.0.0.1:8080"},
      {{{"http_proxy", "127.0.0.1:8080"}}, "https", "api.example", std::nullopt},
      {{{"HTTPS_PROXY", "https://127.0.0.1:8443"}}, "https", "api.example", "https://127.0.0.1:8443"},
      {{{"all_proxy", "socks5h://127.0.0.1:1080"}}, "https", "api.example", "socks5h://127.0.0.1:1080"},
      {{{"http_proxy", "p:1"}, {"all_proxy", "q:2"}}, "http", "api.example", "http://p:1"},
      {{{"http_proxy", "p:1"}, {"no_proxy", "example"}}, "http", "api.example", std::nullopt},
      {{{"http_proxy", "p:1"}, {"NO_PROXY", "*"}}, "http", "anything", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + "://" + c.host);
    EXPECT_EQ(proxy_for(env_of(c.vars), c.scheme, c.host), c.proxy);
  }
}

TEST(NoProxy, MatchesHostsAndTheirSubdomainsOnly) {
  struct Case {
    const char* list;
    const char* host;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {"*.example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com:443", "example.com", true},
      {"EXAMPLE.com", "Example.COM.", true},
      {"localhost, 127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.10", false},
      {"::1", "[::1]", true},
      {"[::1]:8080", "::1", true},
      {"", "example.com", false},
      {" , ", "example.com", false},
      // Networks exclude the addresses inside them, and only addresses.
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"example.com, 192.168.0.0/16", "192.168.7.9", true},
      {"192.168.0.0/23", "192.168.1.255", true},
      {"192.168.0.0/23", "192.168.2.0", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"10.0.0.0/8", "10.example.com", false},
      {"fd00::/8", "[fd12:3456::1]", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "::1", false},
      {"10.0.0.0/33", "10.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(no_proxy_matches(c.list, c.host), c.excluded) << c.list << " / " << c.host;
}

TEST(AsciiUrl, ConvertsInternationalHostsAndRefusesBadUrls) {
  EXPECT_EQ(ascii_url("https://b\xc3\xbc"
                      "cher.example:8443/p?q=\xc3\xa4")
                .value(),
            "https://xn--bcher-kva.example:8443/p?q=\xc3\xa4");
  EXPECT_EQ(ascii_url("http://user@127.0.0.1:9/x").value(), "http://user@127.0.0.1:9/x");
  for (const char* bad :
       {"ftp://example.com/", "example.com", "http:///path", "http://a b/", "http://a\r\n/"}) {
    auto r = ascii_url(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::InvalidRequest);
  }
}

TEST(CaRoots, TheBundleIsCompiledIn) {
  const auto& roots = tv4::embedded::ca_roots();
  ASSERT_EQ(roots.files().size(), 1u);
  EXPECT_EQ(roots.files().front().path, "ca-certificates.crt");
  EXPECT_TRUE(roots.files().front().data.starts_with("-----BEGIN CERTIFICATE-----"));
}

}  // namespace
}  // namespace tv4::http_client
