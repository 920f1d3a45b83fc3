#include <gtest/gtest.h>

#include "relay_doctor/relay_url.hpp"

namespace {

namespace pm = tv4::relay_doctor;

TEST(RelayUrlChecks, LooksLikeSecret) {
  const std::string mixed32 = "a1b2c3d4e5f6a7b8c9d0e1f2a3b4c5d6";
  const struct {
    std::string text;
    bool secret;
  } cases[] = {
      {"sk-abc", true},
      {"my relay sk_abc", true},
      {"task-1 disk_2", false},
      {"vnl-123", true},
      {"https://a.example/?token=1", true},
      {"https://a.example/?KEY=1", true},
      {"https://a.example/x?sig=z", true},
      {"Relay " + mixed32, true},
      {std::string(40, 'a'), false},
      {mixed32.substr(0, 31), false},
      {"My Relay", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pm::looks_like_secret(c.text), c.secret) << c.text;
}

TEST(RelayUrlChecks, StrictSyntax) {
  const std::string label64(64, 'a');
  const struct {
    std::string text;
    bool base;
    bool ok;
  } cases[] = {
      {"https://relay.example.test/v1", true, true},
      {"HTTPS://relay.example.test./v1", true, true},
      {"http://localhost:8080/v1", true, true},
      {"http://127.0.0.2", true, true},
      {"http://[::1]:3000/x", true, true},
      {"http://relay.example.test", true, false},
      {"ftp://relay.example.test", false, false},
      {"https://a.example/x?y=1", true, false},
      {"https://a.example/x?y=1#f", false, true},
      {"https://" + label64 + ".example", false, false},
      {"https://" + std::string(63, 'a') + ".example", false, true},
      {"https://bad-.example", false, false},
      {"https://-bad.example", false, false},
      {"https://a.example/" + std::string(290, 'x'), false, false},
      {"https://a.example:65536", false, false},
      {"https://a.example:65535", false, true},
      {"https://a.example:/", false, true},
      {"https://a.example:8x", false, false},
      {"https://a b.example", false, false},
      {"https://[1::2::3]/", false, false},
      {"https://a[1].example", false, false},
      {"https:a.example", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(pm::url_syntax_ok(c.text, c.base), c.ok) << c.text;
}

TEST(RelayUrlChecks, SchemeAndShareability) {
  const struct {
    const char* text;
    bool scheme_ok;
  } schemes[] = {{"https://a.example", true},      {"http://localhost", true}, {"http://LOCALHOST:9", true},
                 {"http://127.9.9.9/x", true},     {"http://[::1]/", true},    {"http://a.example", false},
                 {"https://u:p@a.example", false}, {"ws://a.example", false},  {"no url", false}};
  for (const auto& c : schemes) EXPECT_EQ(pm::url_scheme_ok(c.text), c.scheme_ok) << c.text;

  EXPECT_EQ(pm::shareable_url("https://docs.example.test/?lang=en"), "https://docs.example.test/?lang=en");
  EXPECT_EQ(pm::shareable_url("https://docs.example.test/?token=abc"), std::nullopt);
  EXPECT_EQ(pm::shareable_url("http://docs.example.test"), std::nullopt);
  EXPECT_EQ(pm::shareable_url(std::nullopt), std::nullopt);
  EXPECT_EQ(pm::shareable_base(std::string("https://relay.example.test/v1")),
            "https://relay.example.test/v1");
  EXPECT_EQ(pm::shareable_base(std::unexpected(std::string(pm::kInvalidUrl))), std::nullopt);
  EXPECT_EQ(pm::shareable_base(std::string("https://relay.example.test/v1?x")), std::nullopt);
  // The normalisation drops a query before sharing.
  EXPECT_EQ(pm::shareable_base(pm::normalize_relay_base("https://relay.example.test/openai?x=1")),
            "https://relay.example.test/openai/v1");
}

TEST(RelayUrlChecks, DropHostDot) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"https://relay.example.test./v1", "https://relay.example.test/v1"},
               {" https://relay.example.test.:8443 ", "https://relay.example.test:8443"},
               {"https://1.2.3.4/x", "https://1.2.3.4/x"},
               {"not a url", "not a url"},
               {"https://a.example/x.", "https://a.example/x."}};
  for (const auto& c : cases) EXPECT_EQ(pm::drop_host_dot(c.in), c.out) << c.in;
}

}  // namespace
