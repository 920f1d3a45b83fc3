// The network check: the host-name and port rules, the address guard tables
// with embedded IPv4, the tool's order of consent, lookup and guard through
// injected hooks, and the check itself against loopback servers reached
// through pinned addresses only.
#include "agent/tools/net_check.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <thread>

#include "agent/contract/error_value.hpp"
#include "agent/tools/net_hosts.hpp"
#include "agent/tools/read_tools.hpp"
#include "digest/digest.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_relay.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using nlohmann::json;
using tv4::agent::tools::net::IpAddress;
using namespace std::chrono_literals;

// A parse failure is recorded without stopping the test, and the default address is returned, so a
// mistyped table entry shows up under its own text while the remaining rows still run.
IpAddress ip(const char* text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IpAddress{});
}

TEST(NetCheckRules, HostNames) {
  const std::string length = "a host name of 1 to 253 characters";
  const std::string only =
      "only a host name: letters, digits, '-' and '.', with no scheme, port, path or user";
  const std::string parts =
      "each part of the name has 1 to 63 characters and neither starts nor ends with '-'";
  const std::string literal = "an IP address is not accepted; give the host name";
  // The loop stops at 256 characters (32 times 8) and the cut leaves 254, one over the limit. The
  // cut also ends the name in "abcdef" rather than a dot, so its parts are all valid and length is
  // the sole reason to refuse it.
  std::string long_name;
  while (long_name.size() < 254) long_name += "abcdefg.";
  long_name.resize(254);
  // The last part decides whether a name counts as an address: "relay.0x" and "relay.example.123"
  // are refused as literals, while "a-b.0a" passes because "0a" is neither all digits nor prefixed
  // with 0x. A trailing dot fails the parts rule, since it leaves an empty last part.
  const struct {
    std::string text;
    std::string want;  // the host, or the refusal
    bool ok;
  } cases[] = {
      {"Relay.Example.COM", "relay.example.com", true},
      {"localhost", "localhost", true},
      {"xn--bcher-kva.example", "xn--bcher-kva.example", true},
      {"a-b.0a", "a-b.0a", true},
      {"", length, false},
      {long_name, length, false},
      {"https://relay.example.com/", only, false},
      {"relay.example.com:443", only, false},
      {"relay.example.com/v1", only, false},
      {"ada@relay.example.com", only, false},
      {"relay example.com", only, false},
      {"bücher.example", only, false},
      {"relay.example.com.", parts, false},
      {"a..b", parts, false},
      {"-a.example", parts, false},
      {"a-.example", parts, false},
      {std::string(64, 'a') + ".example", parts, false},
      {"127.0.0.1", literal, false},
      {"10.1.2.3", literal, false},
      {"0x7f", literal, false},
      {"relay.0x", literal, false},
      {"relay.example.123", literal, false},
  };
  for (const auto& c : cases) {
    const auto got = tv4::agent::tools::net::check_host_name(c.text);
    // This has to stop the test on a mismatch: the next line reads either the value or the error
    // according to c.ok, and reading the one that is not held is undefined.
    ASSERT_EQ(got.has_value(), c.ok) << c.text;
    EXPECT_EQ(c.ok ? *got : got.error(), c.want) << c.text;
  }
  // The list form drops refused names without reporting them, and keeps the others lower-cased and
  // in their given order.
  EXPECT_EQ(tv4::agent::tools::net::check_hosts({"Tolvane.example", "10.0.0.1", "x..y", "pypi.org"}),
            (std::vector<std::string>{"tolvane.example", "pypi.org"}));
}

TEST(NetCheckRules, EndpointKeysAndConfigWalk) {
  for (const char* key :
       {"ANTHROPIC_BASE_URL", "baseURL", "base_url", "api_base", "OPENAI_API_BASE", "apiBase"}) {
    EXPECT_TRUE(tv4::agent::tools::net::is_endpoint_key(key)) << key;
  }
  // Near misses: a bare "url", "base" or "endpoint" is not enough, and the trailing "s" in
  // "baseURLs" spoils the match.
  for (const char* key : {"HOME", "url", "base", "endpoint", "baseURLs", "api_key"}) {
    EXPECT_FALSE(tv4::agent::tools::net::is_endpoint_key(key)) << key;
  }
  // A host is taken from a string under an endpoint key at any depth, including objects inside
  // arrays. "url" and the bare array string yield nothing, the object under "base_url" is walked
  // for its own keys, the port 8080 is dropped, and the ftp address adds no host.
  const json config = {
      {"provider", {{"baseURL", "https://one.example.net/v1"}, {"url", "https://not-an-endpoint.example"}}},
      {"models", json::array({{{"api_base", "http://two.example.org:8080"}}, "https://bare.example"})},
      {"base_url", {{"nested", {{"apiBase", "https://three.example.com"}}}}},
      {"BASE_URL", "ftp://four.example.com"},
  };
  std::set<std::string> hosts;
  tv4::agent::tools::net::walk_config_hosts(config, hosts);
  EXPECT_EQ(hosts, (std::set<std::string>{"one.example.net", "two.example.org", "three.example.com"}));
}

TEST(NetCheckRules, GuardTables) {
  const struct {
    const char* address;
    bool forbidden;
    bool local_proxy;
  } cases[] = {
      {"0.1.2.3", true, false},
      {"10.20.30.40", true, false},
      {"100.64.0.1", true, false},
      {"100.128.0.1", false, false},
      {"127.0.0.1", true, false},
      {"169.254.10.1", true, false},
      {"172.16.0.1", true, false},
      {"172.31.255.255", true, false},
      {"172.32.0.1", false, false},
      {"192.0.0.8", true, false},
      {"192.0.2.1", true, false},
      {"192.168.1.1", true, false},
      {"198.51.100.7", true, false},
      {"203.0.113.9", true, false},
      {"224.0.0.251", true, false},
      {"240.0.0.1", true, false},
      {"255.255.255.255", true, false},
      {"93.184.216.34", false, false},
      {"198.18.0.7", false, true},
      {"198.19.255.254", false, true},
      {"198.20.0.1", false, false},
      {"::", true, false},
      {"::1", true, false},
      {"::10.0.0.1", true, false},
      {"64:ff9b:1::1", true, false},
      {"100::1", true, false},
      {"2001::1", true, false},
      {"2001:db8::1", true, false},
      {"fc00::1", true, false},
      {"fd12:3456::1", true, false},
      {"fe80::1", true, false},
      {"fec0::1", true, false},
      {"ff02::1", true, false},
      {"2606:4700::1111", false, false},
      {"2001:4860::8888", false, false},
      // Embedded IPv4: checked against the IPv4 table instead.
      {"::ffff:192.168.1.1", true, false},
      {"::ffff:93.184.216.34", false, false},
      {"::ffff:198.18.1.1", false, true},
      {"64:ff9b::a00:1", true, false},
      {"64:ff9b::5db8:d822", false, false},
      {"2002:c0a8:0101::", true, false},
      {"2002:5db8:d822::1", false, false},
      {"2002:c612:0001::", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tv4::agent::tools::net::is_forbidden_address(ip(c.address)), c.forbidden) << c.address;
    EXPECT_EQ(tv4::agent::tools::net::in_local_proxy_range(ip(c.address)), c.local_proxy) << c.address;
  }
  // Parsing takes literals only; a host name gives no address instead of starting a lookup.
  EXPECT_FALSE(IpAddress::parse("relay.example.com"));
  EXPECT_EQ(ip("2001:db8::1").to_string(), "2001:db8::1");
}

TEST(NetCheckRules, ErrorChainText) {
  EXPECT_EQ(tv4::agent::tools::net::error_chain_text(
                {"Couldn't connect to server", "Failed to connect to relay.test port 443"}),
            "Couldn't connect to server: Failed to connect to relay.test port 443");
  // A part whose text already appears in the message is left out, and so is an empty part, so no
  // dangling ": " remains.
  EXPECT_EQ(tv4::agent::tools::net::error_chain_text(
                {"SSL peer certificate was not OK", "certificate was not OK", ""}),
            "SSL peer certificate was not OK");
  EXPECT_EQ(tv4::agent::tools::net::error_chain_text({}), "");
}

// Both hooks are replaced, so these tests use no real DNS or connection. The counters show how far
// a call got: a refusal must leave the later stages at zero.
class NetCheckToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.switches = {true, true, true};
    hooks_.resolve = [this](const std::string& host, std::uint16_t port) {
      ++lookups_;
      looked_up_ = host + ":" + std::to_string(port);
      return answer_;
    };
    hooks_.check = [this](const tv4::agent::tools::net::CheckRequest& req) {
      ++checks_;
      seen_ = req;
      return json{{"kind", "net_check"}, {"host", req.host}};
    };
  }
  // The context and hooks are passed as they stand at each call, so a test can change them between
  // runs.
  json run(json input) { return tv4::agent::tools::net::run_net_check(input, ctx_, hooks_); }

  tv4::agent::prepare::ReadCallContext ctx_;
  tv4::agent::tools::net::NetCheckHooks hooks_;
  std::vector<IpAddress> answer_;
  // Atomic because a lookup can run on a thread other than the test's, as the slow lookup case
  // shows by returning before its resolver has finished.
  std::atomic<int> lookups_{0};
  std::atomic<int> checks_{0};
  std::string looked_up_;
  tv4::agent::tools::net::CheckRequest seen_;
};

TEST_F(NetCheckToolTest, ArgumentsConsentLookupAndGuardComeInOrder) {
  using tv4::agent::contract::bad_args;
  using tv4::agent::contract::error_value;
  EXPECT_EQ(run({{"host", "127.0.0.1"}}),
            bad_args("host: an IP address is not accepted; give the host name"));
  EXPECT_EQ(run({{"port", 443}}), bad_args("host: a host name is required"));
  // The number must match exactly in type and value: the string "443" is not converted, -443 is
  // not wrapped and 443.5 is not truncated.
  for (const json& port : {json(8080), json("443"), json(-443), json(443.5), json(22)}) {
    EXPECT_EQ(run({{"host", "api.anthropic.com"}, {"port", port}}), bad_args("port: 443, 80 or 8443"))
        << port;
  }
  // Neither listed nor configured: the user has to allow it first.
  EXPECT_EQ(run({{"host", "localhost"}}),
            error_value("needs_approval", "the user has to allow checking this host first"));
  // None of the refusals so far has sent a DNS query, including the one for missing consent.
  EXPECT_EQ(lookups_, 0);

  // Approval stays set for the rest of this test, so what follows exercises the stages behind
  // consent.
  ctx_.approved = true;
  // One forbidden address refuses the whole host, even when a public one comes first; the check is
  // not run on the remaining good address.
  answer_ = {ip("93.184.216.34"), ip("127.0.0.1")};
  EXPECT_EQ(run({{"host", "localhost"}, {"port", 8443}}),
            error_value("forbidden_address",
                        "the host resolves to a local, private or reserved address; it is not checked"));
  EXPECT_EQ(looked_up_, "localhost:8443");
  EXPECT_EQ(checks_, 0);
  // An IPv4-mapped address is judged by the IPv4 address inside it, here 10.0.0.1.
  answer_ = {ip("::ffff:10.0.0.1")};
  EXPECT_EQ(run({{"host", "mapped.example"}})["code"], "forbidden_address");
  EXPECT_EQ(checks_, 0);

  // An empty answer has its own error code, so it is not mistaken for an address refusal, and it
  // too ends before the check.
  answer_.clear();
  EXPECT_EQ(run({{"host", "api.anthropic.com"}}),
            error_value("dns_failed", "the host name did not resolve to any address"));
  EXPECT_EQ(checks_, 0);
}

TEST_F(NetCheckToolTest, CheckedHostsReachTheCheckWithTheirFlags) {
  // A host named only by an endpoint variable needs no approval.
  ctx_.tool_env.vars["ANTHROPIC_BASE_URL"] = "https://relay.example.net/anthropic";
  // Both addresses pass the guard, and a single one in the proxy range is enough to set the flag.
  // The mixed-case input below also shows that the name is lower-cased before it is compared with
  // the host from the variable.
  answer_ = {ip("198.18.0.9"), ip("2606:4700::1111")};
  EXPECT_EQ(run({{"host", "Relay.Example.NET"}}),
            (json{{"kind", "net_check"}, {"host", "relay.example.net"}}));
  EXPECT_EQ(seen_.port, 443);
  EXPECT_TRUE(seen_.tls);
  EXPECT_TRUE(seen_.via_local_proxy);
  EXPECT_EQ(seen_.addresses, answer_);
  // The range leaves room for time spent before the check while still requiring that a total of
  // ten seconds is not exceeded.
  const auto left = seen_.deadline - std::chrono::steady_clock::now();
  EXPECT_GT(left, 5s);
  EXPECT_LE(left, 10s);

  // The flags are worked out afresh for each call: port 80 turns TLS off, and an answer without a
  // proxy range address clears the proxy flag.
  answer_ = {ip("93.184.216.34")};
  run({{"host", "relay.example.net"}, {"port", 80}});
  EXPECT_FALSE(seen_.tls);
  EXPECT_FALSE(seen_.via_local_proxy);

  // The return type must be spelled out, because a body that only throws would otherwise be
  // deduced as void and not fit the hook. The exception has to come back as an error value and not
  // escape to the caller.
  hooks_.check = [](const tv4::agent::tools::net::CheckRequest&) -> json {
    throw std::runtime_error("lost");
  };
  EXPECT_EQ(run({{"host", "relay.example.net"}}),
            tv4::agent::contract::error_value("check_failed", "the network check did not finish"));
}

TEST_F(NetCheckToolTest, SlowLookupCountsAsNoAddress) {
  // This hook captures nothing, which matters because it may still be sleeping after run() has
  // returned; a captured fixture could be gone by then.
  hooks_.resolve = [](const std::string&, std::uint16_t) {
    std::this_thread::sleep_for(4500ms);
    // The address is a public one that would pass the guard, so the dns_failed result comes from
    // its lateness alone.
    return std::vector<IpAddress>{IpAddress::parse("93.184.216.34").value()};
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run({{"host", "api.openai.com"}})["code"], "dns_failed");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2900ms);
  // The bound lies below the resolver's 4500 ms sleep, which proves the call gives up on the
  // lookup instead of waiting for it to end.
  EXPECT_LT(took, 4400ms);
  EXPECT_EQ(checks_, 0);
}

class NetCheckLoopbackTest : public ::testing::Test {
 protected:
  tv4::agent::tools::net::CheckRequest request(std::uint16_t port, bool tls) const {
    tv4::agent::tools::net::CheckRequest r;
    r.host = "checked.test";  // resolvable only through the pinned address
    r.port = port;
    r.addresses = {IpAddress::parse("127.0.0.1").value()};
    r.tls = tls;
    // The deadline is an absolute time that starts running here, so a request should be built
    // shortly before it is used.
    r.deadline = std::chrono::steady_clock::now() + 10s;
    return r;
  }
  tv4::test::TempDir dir_;
};

TEST_F(NetCheckLoopbackTest, RedirectIsReportedNotFollowedWithoutProxyOrCredentials) {
  tv4::test::FakeRelay server;
  server.set("/", tv4::test::RelayAnswer::status(302, "", "Location: http://elsewhere.test/next\r\n"));
  tv4::test::FakeProxy proxy;
  // The environment points to a proxy that counts its connections; the zero count at the end shows
  // that the check ignores these variables.
  tv4::test::ScopedEnv http_proxy("http_proxy", proxy.url());
  tv4::test::ScopedEnv all_proxy("ALL_PROXY", proxy.url());
  const auto r = tv4::agent::tools::net::net_check(request(server.port(), false));
  EXPECT_EQ(r["tcp_ok"], true) << r.dump();
  EXPECT_EQ(r["http_status"], 302);
  // Null means the stage was not attempted, while false means it was tried and failed. Those keys
  // are still present, whereas "error" and "via_local_proxy" are left out entirely when they do
  // not apply.
  EXPECT_EQ(r["tls_ok"], nullptr);
  EXPECT_EQ(r["cert_sha256"], nullptr);
  EXPECT_EQ(r["addresses"], 1);
  EXPECT_FALSE(r.contains("error"));
  EXPECT_FALSE(r.contains("via_local_proxy"));
  const auto requests = server.requests();
  // This must hold before requests[0] is read below, as an empty list would have no first element.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("HEAD / HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("Host: checked.test:" + std::to_string(server.port())), std::string::npos);
  for (const char* header : {"Authorization:", "Cookie:", "User-Agent:", "Proxy-"}) {
    EXPECT_EQ(requests[0].find(header), std::string::npos) << header;
  }
  EXPECT_EQ(proxy.connections(), 0u);
}

TEST_F(NetCheckLoopbackTest, UntrustedCertificateFailsTlsOnly) {
  // The certificate is not put into trust_pem, so verification fails although the TCP connection
  // succeeds.
  tv4::test::FakeRelay server(tv4::test::make_self_signed(dir_.path()));
  server.set("/", tv4::test::RelayAnswer::status(200));
  const auto r = tv4::agent::tools::net::net_check(request(server.port(), true));
  EXPECT_EQ(r["tcp_ok"], true) << r.dump();
  EXPECT_EQ(r["tls_ok"], false);
  EXPECT_EQ(r["http_status"], nullptr);
  // No digest is reported for a certificate that failed verification, and no HTTP request reaches
  // the server.
  EXPECT_EQ(r["cert_sha256"], nullptr);
  EXPECT_FALSE(r.value("error", "").empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(NetCheckLoopbackTest, TrustedCertificateGivesItsDigest) {
  // The certificate names checked.test to match the request's host, and the same PEM is later
  // given as trust_pem, so both the name and the issuer checks can pass.
  const auto tls = tv4::test::make_self_signed(dir_.path(), "DNS:checked.test");
  const std::string pem = tv4::test::read_file(tls.cert);
  // The BIO reads straight from the string without copying it, so pem must stay alive and
  // unchanged until the BIO is freed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the output buffer itself and returns its length; the buffer
  // then belongs to the test and needs OPENSSL_free.
  const int len = i2d_X509(cert, &der);
  X509_free(cert);
  // The digest covers the binary DER form, so hashing the PEM text would give a different value.
  const std::string want = tv4::digest::sha256_hex(std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);

  tv4::test::FakeRelay server(tls);
  server.set("/", tv4::test::RelayAnswer::status(301, "", "Location: https://elsewhere.test/\r\n"));
  auto req = request(server.port(), true);
  req.trust_pem = pem;
  // The flag is simply carried into the result: the pinned address is loopback, not in the proxy
  // range, yet true is reported.
  req.via_local_proxy = true;
  const auto r = tv4::agent::tools::net::net_check(req);
  EXPECT_EQ(r["tls_ok"], true) << r.dump();
  EXPECT_EQ(r["http_status"], 301);
  EXPECT_EQ(r["cert_sha256"], want);
  EXPECT_EQ(r["via_local_proxy"], true);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(NetCheckLoopbackTest, RefusedConnectionEndsBeforeHttp) {
  // Nothing is expected to listen on this port, so the connection is refused and the later stages
  // stay null, not false.
  const auto r = tv4::agent::tools::net::net_check(request(tv4::test::free_loopback_port(), true));
  EXPECT_EQ(r["tcp_ok"], false);
  EXPECT_EQ(r["tls_ok"], nullptr);
  EXPECT_EQ(r["http_status"], nullptr);
  EXPECT_EQ(r["error"], "TCP connection failed: Connection refused");
  EXPECT_TRUE(r["elapsed_ms"].is_number_unsigned() || r["elapsed_ms"].is_number_integer());

  auto none = request(443, true);
  // An empty address list is reported as a failed TCP stage; the check does not fall back to
  // resolving the host name itself.
  none.addresses.clear();
  EXPECT_EQ(tv4::agent::tools::net::net_check(none)["error"], "TCP connection failed: no address");
}

TEST(NetCheckDispatch, GoesThroughTheReadDispatcher) {
  tv4::agent::prepare::ReadCallContext ctx;
  ctx.switches = {true, true, true};
  // A host that is refused at the argument stage suits this test: no hooks can be injected through
  // the dispatcher, and the call ends before any lookup.
  const auto r = tv4::agent::tools::execute_read_tool({"c1", "net_check", {{"host", "0x7f"}}}, ctx);
  EXPECT_EQ(r, tv4::agent::contract::bad_args("host: an IP address is not accepted; give the host name"));
}

}  // namespace
