/*
 * Checks the functions that classify and join upstream URLs, and the rule that picks the gateway's
 * port. Nearly all of it is tables of inputs and expected results, passed straight to the
 * functions. Only the last test goes through the process environment, to show that gateway_port
 * applies the same rule to the real variables.
 */
#include <gtest/gtest.h>

#include "local_gateway/port.hpp"
#include "local_gateway/url.hpp"

namespace tv4::local_gateway {
namespace {

TEST(GatewayUrl, Loopback) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost:8080", true},
      {"http://127.8.9.10/x", true},
      {"http://[::1]:3000/v1", true},
      {"http://0.0.0.0:1", true},
      {"  https://LOCALHOST/  ", true},
      {"http://127.0.0.1", true},
      {"http://localhost.example.com", false},
      {"http://10.0.0.1", false},
      {"", false},
      {"   ", false},
      {"http://", false},
      {"http://exa mple", false},
      {"https://relay.tolvane.com/api", false},
      {"http://128.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

TEST(GatewayUrl, UpstreamJoin) {
  struct Case {
    const char* base;
    const char* path;
    const char* url;
  };
  // Slashes at the joint collapse to one, and /v1 is inserted unless the base already ends in
  // exactly that segment. "/V1" and "/v1x" do not count, so they get a /v1 of their own.
  const Case cases[] = {
      {"https://r.example/api", "messages", "https://r.example/api/v1/messages"},
      {"https://r.example/v1/", "messages", "https://r.example/v1/messages"},
      {"https://r.example/v1", "/chat/completions", "https://r.example/v1/chat/completions"},
      {"https://r.example/V1", "messages", "https://r.example/V1/v1/messages"},
      {"https://r.example///", "//models", "https://r.example/v1/models"},
      {"https://r.example/openai/v1x", "responses", "https://r.example/openai/v1x/v1/responses"},
  };
  for (const auto& c : cases) EXPECT_EQ(upstream_url(c.base, c.path), c.url) << c.base << " + " << c.path;
}

TEST(GatewayUrl, GeminiJoin) {
  struct Case {
    std::optional<std::string> base;
    const char* rest;
    std::optional<std::string> url;
  };
  // Unlike the join above, no version segment is inserted; the rest has to bring its own. An empty
  // rest gives the base without its trailing slashes, and a blank or absent base gives no URL.
  const Case cases[] = {
      {"https://g.example/gem//", "", "https://g.example/gem"},
      {"https://g.example/gem/", "v1beta/models/x:generateContent",
       "https://g.example/gem/v1beta/models/x:generateContent"},
      {"https://g.example/gem", "/v1/models", "https://g.example/gem/v1/models"},
      {"https://g.example/v1", "models", "https://g.example/v1/models"},
      {"   ", "models", std::nullopt},
      {"", "models", std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(gemini_url(c.base, c.rest), c.url) << c.base.value_or("<none>");
}

TEST(GatewayUrl, ExternalUpstream) {
  struct Case {
    bool custom;
    const char* url;
    bool external;
  };
  // An upstream that is not custom is never external. For a custom one the host must equal the
  // home domain or end in a dot plus that domain, ignoring case and a final dot. Text that is not
  // a URL counts as external.
  const Case cases[] = {
      {false, "https://elsewhere.example/v1/messages", false},
      {true, "https://elsewhere.example/v1/messages", true},
      {true, "https://relay.tolvane.com/api/v1/messages", false},
      {true, "https://eu.RELAY.Tolvane.COM./v1/messages", false},
      {true, "https://tolvane.com/v1", false},
      {true, "https://nottolvane.com/v1", true},
      {true, "https://tolvane.com.evil.example/v1", true},
      {true, "not a url", true},
  };
  for (const auto& c : cases) {
    GatewayUpstream up = default_upstream();
    up.custom = c.custom;
    EXPECT_EQ(is_external_upstream(up, c.url), c.external) << c.url;
  }
}

TEST(GatewayPort, Rule) {
  using V = std::optional<std::string_view>;
  struct Case {
    V gateway;
    V local;
    std::uint16_t port;
  };
  // A gateway value that is set decides alone, even when it is unusable: "abc" beside a local
  // "16000" gives 15790, not 16000. The local value counts only when the gateway one is absent,
  // and an empty text is not absent. One leading plus is allowed, blanks are not, and an overlong
  // number must not wrap into range.
  const Case cases[] = {
      {std::nullopt, std::nullopt, 15790},
      {"16001", "16000", 16001},
      {std::nullopt, "16000", 16000},
      {"0", "16000", 15790},
      {"70000", "16000", 15790},
      {"abc", "16000", 15790},
      {"+16000", std::nullopt, 16000},
      {" 16000", std::nullopt, 15790},
      {"16000 ", std::nullopt, 15790},
      {"", "16000", 15790},
      {"+", std::nullopt, 15790},
      {"-1", std::nullopt, 15790},
      {"65535", std::nullopt, 65535},
      {"65536", std::nullopt, 15790},
      {"99999999999999999999999", std::nullopt, 15790},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gateway_port_from(c.gateway, c.local), c.port)
        << (c.gateway ? *c.gateway : "<unset>") << " / " << (c.local ? *c.local : "<unset>");
  }
}

TEST(GatewayPort, ReadsTheEnvironment) {
  // Each test case runs in its own process, so the environment is ours.
  ::setenv("TV4_GATEWAY_PORT", "70000", 1);
  ::setenv("TV4_LOCAL_PORT", "16000", 1);
  // 70000 is out of range, and it still keeps the valid local port from being used.
  EXPECT_EQ(gateway_port(), 15790);
  ::unsetenv("TV4_GATEWAY_PORT");
  EXPECT_EQ(gateway_port(), 16000);
  ::unsetenv("TV4_LOCAL_PORT");
  EXPECT_EQ(gateway_port(), 15790);
}

}  // namespace
}  // namespace tv4::local_gateway
