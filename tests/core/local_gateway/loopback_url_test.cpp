/*
 * Checks is_loopback_url against a table of URLs: local names and addresses, near misses and input
 * that does not parse.
 */
#include "local_gateway/loopback_url.hpp"

#include <gtest/gtest.h>

namespace {

TEST(IsLoopbackUrl, Table) {
  struct Case {
    const char* url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/x", true},
      {"https://localhost/dist", true},
      {"http://LOCALHOST:1", true},
      {"http://[::1]:9000/", true},
      {"http://0.0.0.0:1", true},
      {"http://127.9.8.7/", true},
      {"  127.0.0.1:15790/v1  ", true},  // no scheme: read as http
      {"localhost", true},
      {"https://nodejs.org/dist", false},
      {"http://1270.0.0.1/", false},
      {"http://localhost.example.com/", false},
      {"http://[::2]/", false},
      {"", false},
      {"   ", false},
      {"http://[bad", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tv4::local_gateway::is_loopback_url(c.url), c.loopback) << c.url;
}

}  // namespace
