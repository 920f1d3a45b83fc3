/*
 * Tests how loopback ports are probed, when a probe is due again and how the outcome becomes a
 * doctor row. Small listening sockets count the connections they receive, which shows whether a
 * port was probed and how often. Findings sit in a shared cache: a full scan fills it, and a later
 * probe reuses the stored ports and reports just a changed outcome.
 */
#include "relay_doctor/dead_proxy_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "relay_doctor/doctor_scan.hpp"
#include "relay_doctor/startup_state.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"

namespace tv4::server {
namespace {

using namespace std::chrono_literals;

// A listening socket on one loopback address that counts the connections
// the kernel completed for it.
class Listener {
 public:
  explicit Listener(int family) {
    fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks one and getsockname below reads
    // it back.
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      // Keeps the IPv6 socket from taking IPv4 traffic, so a connection counted on it came over
      // IPv6.
      const int only = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(sockaddr_in);
    }
    // The chain stops at the first failure. If the socket could not be made, bind fails on -1 and
    // ok_ stays false, which lets a test skip where IPv6 is absent.
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 64) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }
  std::uint16_t port() const { return port_; }
  // The kernel completes connections up to the backlog without an accept, so no server thread is
  // needed. The call empties the queue and returns what came in since the last call. The socket is
  // non-blocking, so the loop ends on an empty queue instead of hanging.
  int accepted() {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::uint16_t port_ = 0;
};

TEST(LoopbackProbe, AListenerOnlyOnIpv6LoopbackCountsAsLive) {
  Listener v6(AF_INET6);
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  Listener v4(AF_INET);
  const std::uint16_t dead = test::free_loopback_port();
  const std::vector<std::uint16_t> ports = {dead, v6.port(), v4.port()};
  // The dead port is dropped and the live ones keep the order of the input.
  EXPECT_EQ(relay_doctor::listening_loopback_ports(ports),
            (std::vector<std::uint16_t>{v6.port(), v4.port()}));
  EXPECT_EQ(v6.accepted(), 1);
  EXPECT_EQ(v4.accepted(), 1);
}

TEST(LoopbackProbe, APortSharedByConfigurationsIsProbedOnceAndCountedPerConfiguration) {
  Listener live(AF_INET);
  const std::uint16_t dead = test::free_loopback_port();
  auto cache = std::make_shared<importers::Locked<importers::DeadProxyCache>>();
  // The live port is in the first and third entries, the dead one in the first and second. Each
  // port is therefore listed once, while the count is 2, for the configurations with a dead port.
  cache->value.findings = std::vector<relay_doctor::ProxyPortFinding>{
      {"/a/.claude.json", {live.port(), dead}, {}},
      {"/b/.codex/config.toml", {dead}, {}},
      {"/c/opencode.json", {live.port()}, {}},
  };
  const auto status = relay_doctor::reprobe_dead_proxies(cache);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (relay_doctor::DeadProxyStatus{{live.port()}, {dead}, 2}));
  EXPECT_EQ(live.accepted(), 1);

  // The same outcome again is not reported, but it restarts the five seconds.
  cache->value.last_probe_at -= 6s;
  // Moving the last probe back by 6s makes it due again. The empty result could also mean that no
  // probe ran, so the new connection counted below proves that one did.
  EXPECT_FALSE(relay_doctor::reprobe_dead_proxies(cache));
  EXPECT_FALSE(relay_doctor::dead_proxy_probe_due(cache->value, std::chrono::steady_clock::now()));
  EXPECT_EQ(live.accepted(), 1);
}

TEST(LoopbackProbe, DueRule) {
  const auto now = std::chrono::steady_clock::now();
  struct Case {
    const char* name;
    bool findings;
    bool status;
    std::chrono::milliseconds age;
    bool due;
  };
  // Without findings there is nothing to probe. Findings without an earlier status are due at
  // once, even at age 0. After that the age decides, and exactly 5000 ms already counts as due.
  const Case cases[] = {
      {"never scanned", false, false, 0ms, false},
      {"never probed", true, false, 0ms, true},
      {"4.9 s ago", true, true, 4900ms, false},
      {"5.0 s ago", true, true, 5000ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    importers::DeadProxyCache cache;
    if (c.findings) cache.findings.emplace();
    if (c.status) cache.last_status.emplace();
    // The same now is used for the age and for the question, so the limit is tested to the
    // millisecond.
    cache.last_probe_at = now - c.age;
    EXPECT_EQ(relay_doctor::dead_proxy_probe_due(cache, now), c.due);
  }
}

TEST(LoopbackProbe, FullScanStoresFindingsAndTheDoctorRowNamesTheDeadPorts) {
  test::TempDir t;
  Listener live(AF_INET);
  const std::uint16_t stopped = test::free_loopback_port();
  importers::ScanInputs in;
  in.data_dir = t / "data";
  in.sandbox_dir = t / "data/sandbox";
  in.scan_home = false;
  in.known_ports = {live.port(), stopped};
  test::write_file(in.data_dir / ".claude.json",
                   "{\"url\":\"http://127.0.0.1:" + std::to_string(stopped) + "\"}");
  test::write_file(in.data_dir / ".claude/settings.json",
                   "{\"u\":\"http://localhost:" + std::to_string(live.port()) + "\"}");

  const relay_doctor::DeadProxyStatus status = relay_doctor::probe_dead_proxies(in);
  // Two files were found, but one of them points at the live port, so the count is 1.
  EXPECT_EQ(status, (relay_doctor::DeadProxyStatus{{live.port()}, {stopped}, 1}));
  ASSERT_TRUE(in.dead_proxy->value.findings);
  EXPECT_EQ(in.dead_proxy->value.findings->size(), 2u);
  EXPECT_EQ(in.dead_proxy->value.last_status, status);

  state::DesktopState s = relay_doctor::seed_desktop_state();
  s.doctor_checks.clear();
  s.doctor_checks.push_back(state::DoctorCheck{"sandbox-env", "", "", "", "ok", "", "", ""});
  relay_doctor::upsert_dead_proxy_check(s, relay_doctor::dead_proxy_check(status));
  ASSERT_EQ(s.doctor_checks.size(), 2u);
  EXPECT_EQ(s.doctor_checks[0].id, "dead-proxy");
  EXPECT_EQ(s.doctor_checks[0].status, "warn");
  EXPECT_TRUE(s.doctor_checks[0].detail_en.starts_with(
      "1 tool config(s) point at a local proxy that is not running (:" + std::to_string(stopped) + ")"));
  // The second call replaces the row in place: there are still two rows and the status goes from
  // warn to ok.
  relay_doctor::upsert_dead_proxy_check(
      s, relay_doctor::dead_proxy_check(relay_doctor::DeadProxyStatus{{live.port()}, {}, 0}));
  ASSERT_EQ(s.doctor_checks.size(), 2u);
  EXPECT_EQ(s.doctor_checks[0].status, "ok");
  // Ports with a known name are shown as name and number, others as the number alone, in the order
  // given.
  EXPECT_EQ(relay_doctor::dead_proxy_port_labels({15721, 3425, 8080}),
            "CC Switch :15721 / Magpie :3425 / :8080");
}

}  // namespace
}  // namespace tv4::server
