/*
 * Tries a host over TCP and then with an HTTP HEAD request, and reports the outcome as JSON.
 * run_net_check validates the arguments and the approval, has the name looked up once, refuses the
 * host if one address is forbidden, and hands the rest on in a CheckRequest. net_check and
 * http_head work only from that address list, so a later DNS answer cannot change where the
 * connection goes. Lookup and check come from the hooks, run on a private thread pool and are
 * waited for against one shared deadline, so a stuck job becomes an error value instead of a hang.
 */
#include "agent/tools/net_check.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <memory>

#include "agent/contract/error_value.hpp"
#include "agent/redact/redact.hpp"
#include "agent/tools/net_hosts.hpp"
#include "ca_roots.hpp"
#include "digest/digest.hpp"
#include "http/async.hpp"
#include "http_client/client.hpp"

namespace tv4::agent::tools::net {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// A network prefix. `bits` must not exceed 32 for IPv4 or 128 for IPv6, because in_range uses it
// to index the address bytes.
struct Range {
  IpAddress base;
  unsigned bits;
};

std::vector<Range> ranges(std::initializer_list<std::string_view> texts) {
  std::vector<Range> out;
  for (auto t : texts) {
    const auto slash = t.find('/');
    out.push_back({*IpAddress::parse(t.substr(0, slash)),
                   static_cast<unsigned>(std::stoul(std::string(t.substr(slash + 1))))});
  }
  return out;
}

const std::vector<Range>& v4_guard() {
  static const auto table =
      ranges({"0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
              "192.0.0.0/24", "192.0.2.0/24", "192.168.0.0/16", "198.51.100.0/24", "203.0.113.0/24",
              "224.0.0.0/4", "240.0.0.0/4"});
  return table;
}

// "::/96" takes in both the unspecified address and the loopback ::1. IPv6 forms that carry an
// IPv4 address are judged by the IPv4 table before this one is reached.
const std::vector<Range>& v6_guard() {
  static const auto table = ranges({"::/96", "64:ff9b:1::/48", "100::/64", "2001::/32", "2001:db8::/32",
                                    "fc00::/7", "fe80::/10", "fec0::/10", "ff00::/8"});
  return table;
}

bool in_range(const IpAddress& a, const Range& r) {
  if (a.v6 != r.base.v6) return false;
  for (unsigned bit = 0; bit < r.bits; ++bit) {
    const unsigned byte = bit / 8;
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((a.bytes[byte] & mask) != (r.base.bytes[byte] & mask)) return false;
  }
  return true;
}

bool in_any(const IpAddress& a, const std::vector<Range>& table) {
  return std::any_of(table.begin(), table.end(), [&](const Range& r) { return in_range(a, r); });
}

// The check's own small runtime: one loop thread and at most four blocking
// threads, shared by all checks. Never torn down, so a lookup that hangs in
// the system resolver cannot hold up the program's exit.
http::Runtime* check_runtime() {
  static http::Runtime* runtime = []() -> http::Runtime* {
    try {
      return new http::Runtime(http::RuntimeOptions{1, 4});
    } catch (...) {
      // The null is kept for good, since the static is initialised once: every later job then ends
      // in a broken future.
      return nullptr;
    }
  }();
  return runtime;
}

// Takes `fn` by value so that the callable lives in the coroutine frame for as long as the job is
// suspended.
http::Task<void> blocking_job(std::function<void()> fn) { co_await http::run_blocking(std::move(fn)); }

// Runs `fn` on the check runtime's blocking pool; the future breaks when it
// cannot run or throws.
template <class T>
std::future<T> on_check_runtime(std::function<T()> fn) {
  // Shared because a std::function must be copyable and a promise is not. Without a runtime the
  // last owner goes at the return, which breaks the future at once, so waiters need no separate
  // case.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  if (http::Runtime* rt = check_runtime()) {
    rt->spawn(blocking_job([promise, fn = std::move(fn)] {
      try {
        promise->set_value(fn());
      } catch (...) {
        // The promise goes away unset: the waiter sees a broken promise.
      }
    }));
  }
  return future;
}

// Never negative: poll would take a negative limit as "wait for ever". Less than a millisecond
// left counts as zero.
milliseconds left_until(Clock::time_point deadline) {
  return std::max(milliseconds{0}, std::chrono::duration_cast<milliseconds>(deadline - Clock::now()));
}

// The address bytes are already in network order, so only the port is converted. Zeroing first
// leaves the IPv6 scope and flow fields at 0.
void to_sockaddr(const IpAddress& a, std::uint16_t port, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof out);
  if (a.v6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&out);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    std::memcpy(&s->sin6_addr, a.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s = reinterpret_cast<sockaddr_in*>(&out);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, a.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
}

// Empty on success, else the failure text ("timed out" at the limit).
std::optional<std::string> tcp_connect(const IpAddress& a, std::uint16_t port, milliseconds limit) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  to_sockaddr(a, port, addr, len);
  // Non-blocking, so that connect returns at once and the poll below can enforce the limit.
  const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string(std::strerror(errno));
  std::optional<std::string> failure;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno != EINPROGRESS) {
      failure = std::strerror(errno);
    } else {
      pollfd p{fd, POLLOUT, 0};
      // A limit of 0 polls once without waiting, so an attempt made after the deadline reports
      // "timed out" unless it has already been settled.
      const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (ready == 0) {
        failure = "timed out";
      } else if (ready < 0) {
        failure = std::strerror(errno);
      } else {
        // Writable only means that the attempt has ended, refused connections included; SO_ERROR
        // tells which way it went.
        int err = 0;
        socklen_t elen = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0) err = errno;
        if (err != 0) failure = std::strerror(err);
      }
    }
  }
  ::close(fd);
  return failure;
}

// Handed to curl as a raw pointer, so it must outlive the transfer.
struct SocketGuard {
  std::vector<IpAddress> allowed;
  std::uint16_t port = 0;
};

// Every socket curl opens must go to one of the checked addresses.
curl_socket_t open_checked_socket(void* data, curlsocktype, curl_sockaddr* address) {
  // Returning CURL_SOCKET_BAD makes curl give up on that address. This is a second barrier behind
  // the pinned name: even if curl came by another address or port, no socket would be opened for
  // it.
  const auto* guard = static_cast<const SocketGuard*>(data);
  sockaddr_storage ss{};
  std::memcpy(&ss, &address->addr, std::min<std::size_t>(address->addrlen, sizeof ss));
  IpAddress target;
  std::uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    std::memcpy(target.bytes.data(), &s->sin_addr, 4);
    port = ntohs(s->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    target.v6 = true;
    std::memcpy(target.bytes.data(), &s->sin6_addr, 16);
    port = ntohs(s->sin6_port);
  } else {
    return CURL_SOCKET_BAD;
  }
  if (port != guard->port ||
      std::find(guard->allowed.begin(), guard->allowed.end(), target) == guard->allowed.end()) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Claims the full size as consumed; a smaller count would make curl abort the transfer.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// SHA-256 of the DER form of the server's own certificate, from curl's certificate chain.
std::optional<std::string> leaf_cert_sha256(CURL* easy) {
  // Filled only if CURLOPT_CERTINFO was set before the transfer. The list belongs to the curl
  // handle, so it must be read before the cleanup and not freed here.
  curl_certinfo* info = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
      info->num_of_certs < 1) {
    return std::nullopt;
  }
  // Index 0 is the server's own certificate, with the issuers after it. Entries have the form
  // "name:value", and the one named "Cert" holds the PEM text.
  for (curl_slist* item = info->certinfo[0]; item != nullptr; item = item->next) {
    const std::string_view entry(item->data);
    if (!entry.starts_with("Cert:")) continue;
    const std::string pem(entry.substr(5));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return std::nullopt;
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) return std::nullopt;
    // With a null pointer i2d_X509 allocates the buffer itself, so it has to be released with
    // OPENSSL_free once the hash is taken.
    unsigned char* der = nullptr;
    const int len = i2d_X509(cert, &der);
    X509_free(cert);
    if (len <= 0) return std::nullopt;
    std::string hex = digest::sha256_hex(
        std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
    return hex;
  }
  return std::nullopt;
}

std::string cut_error(std::string text) {
  // Masking comes before cutting: a secret cut in half might no longer match a rule.
  text = agent::redact::apply_redaction_rules(text).text;
  if (agent::redact::char_count(text) <= 300) return text;
  std::string out;
  std::size_t chars = 0;
  // Counts characters, not bytes, and keeps 299 so that the ellipsis makes 300. A text of exactly
  // 300 characters is returned whole, one of 301 loses its last two.
  for (std::size_t i = 0; i < text.size() && chars < 299; ++chars) {
    // The lead byte gives the length of the UTF-8 sequence, so a character is never split: 0xE2,
    // for example, starts one of three bytes.
    std::size_t n = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) {
      n = 4;
    } else if (c >= 0xE0) {
      n = 3;
    } else if (c >= 0xC0) {
      n = 2;
    }
    out.append(text, i, n);
    i += n;
  }
  return out + "…";
}

// The HEAD request over a connection pinned to the checked addresses.
void http_head(const CheckRequest& req, json& out) {
  http_client::global_init();
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    out["error"] = "the HTTP client could not be set up";
    return;
  }
  // The URL keeps the host name, so the TLS handshake and the certificate check use the name
  // although the addresses are fixed.
  const std::string url = fmt::format("{}://{}:{}/", req.tls ? "https" : "http", req.host, req.port);
  // Builds curl's resolve entry "host:port:addresses". For port 443 with an IPv4 address A and an
  // IPv6 address B it reads "host:443:A,[B]"; the brackets keep the colons of B apart from the
  // separators.
  std::string pinned = fmt::format("{}:{}:", req.host, req.port);
  for (std::size_t i = 0; i < req.addresses.size(); ++i) {
    const auto& a = req.addresses[i];
    pinned += (i ? "," : "") + (a.v6 ? "[" + a.to_string() + "]" : a.to_string());
  }
  curl_slist* resolve = curl_slist_append(nullptr, pinned.c_str());
  SocketGuard guard{req.addresses, req.port};
  char errbuf[CURL_ERROR_SIZE] = {0};
  const auto left = left_until(req.deadline);
  // At least 1 ms, because curl takes a timeout of 0 as "not set". With 7200 ms left the total is
  // 7200 and the connect limit 5000; with nothing left both are 1.
  const auto total = std::max(milliseconds{1}, left);
  const auto connect = std::max(milliseconds{1}, std::min(milliseconds{5000}, left));
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  // The transfer runs on a pool thread, where curl's signal-based timeouts must not be used.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is reported as its own status; its target has not been checked, so it is not
  // visited.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // The star matches every host, so proxy variables of the environment do not apply and the
  // connection goes straight to the checked addresses.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_checked_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &guard);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L);
  if (req.tls) {
    // Given trust_pem replaces the embedded roots rather than adding to them. If neither exists,
    // curl's own default trust stays in force.
    curl_blob blob{};
    if (req.trust_pem) {
      blob.data = const_cast<char*>(req.trust_pem->data());
      blob.len = req.trust_pem->size();
    } else if (const auto& roots = tv4::embedded::ca_roots(); !roots.files().empty()) {
      blob.data = const_cast<char*>(roots.files().front().data.data());
      blob.len = roots.files().front().data.size();
    }
    // Makes curl keep its own copy and only read ours, which is why casting away const above does
    // no harm.
    blob.flags = CURL_BLOB_COPY;
    if (blob.data != nullptr) curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
  }
  const CURLcode code = curl_easy_perform(easy);
  // An answer with any status counts as success, 404 and 500 included. Over TLS it also means that
  // the certificate was accepted, as curl's verification is left on.
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    out["http_status"] = status;
    if (req.tls) {
      out["tls_ok"] = true;
      const auto sha = leaf_cert_sha256(easy);
      out["cert_sha256"] = sha ? json(*sha) : json(nullptr);
    }
  } else {
    // After a timeout tls_ok stays null, since it is unknown how far the handshake got.
    if (req.tls && code != CURLE_OPERATION_TIMEDOUT) {
      // Time until the handshake was complete; it stays 0 if that point was never reached.
      curl_off_t handshake_done = 0;
      curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshake_done);
      // A connection that failed before any handshake says nothing about TLS.
      if (http_client::is_tls_failure(code)) {
        out["tls_ok"] = false;
      } else if (handshake_done > 0 || code != CURLE_COULDNT_CONNECT) {
        out["tls_ok"] = true;
      }
    }
    // The general text comes first, then curl's detail. An unused errbuf is empty, which counts as
    // contained in the first text and is dropped.
    out["error"] = error_chain_text({curl_easy_strerror(code), errbuf});
  }
  // The handle still refers to the resolve list, the guard and errbuf, so it goes before the list
  // is freed.
  curl_easy_cleanup(easy);
  curl_slist_free_all(resolve);
}

}  // namespace

// Accepts just the bare address, without brackets, port or prefix length; inet_pton needs the
// terminated copy. IPv4 is tried first, and `v6` is set only once that has failed.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string s(text);
  IpAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> embedded_ipv4(const IpAddress& a) {
  if (!a.v6) return std::nullopt;
  const auto& b = a.bytes;
  auto v4_at = [&](std::size_t at) {
    IpAddress out;
    std::copy(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 4, out.bytes.begin());
    return out;
  };
  const bool zero_0_10 = std::all_of(b.begin(), b.begin() + 10, [](std::uint8_t x) { return x == 0; });
  if (zero_0_10 && b[10] == 0xff && b[11] == 0xff) return v4_at(12);
  const bool nat64 = b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b &&
                     std::all_of(b.begin() + 4, b.begin() + 12, [](std::uint8_t x) { return x == 0; });
  if (nat64) return v4_at(12);
  if (b[0] == 0x20 && b[1] == 0x02) return v4_at(2);
  return std::nullopt;
}

bool is_forbidden_address(const IpAddress& a) {
  if (!a.v6) return in_any(a, v4_guard());
  if (auto v4 = embedded_ipv4(a)) return in_any(*v4, v4_guard());
  return in_any(a, v6_guard());
}

bool in_local_proxy_range(const IpAddress& a) {
  static const auto table = ranges({"198.18.0.0/15"});
  if (!a.v6) return in_any(a, table);
  if (auto v4 = embedded_ipv4(a)) return in_any(*v4, table);
  return false;
}

// Joins the texts with ": " and skips one already contained in an earlier text: {"a: b", "b"}
// gives "a: b". Only earlier texts are searched, so {"b", "a: b"} gives "b: a: b".
std::string error_chain_text(const std::vector<std::string>& chain) {
  std::vector<std::string> taken;
  for (const auto& text : chain) {
    if (std::any_of(taken.begin(), taken.end(),
                    [&](const std::string& t) { return t.find(text) != std::string::npos; })) {
      continue;
    }
    taken.push_back(text);
  }
  std::string out;
  for (const auto& t : taken) out += (out.empty() ? "" : ": ") + t;
  return out;
}

// Blocks for as long as the system resolver does, so the caller has to bound the wait. Every
// failure gives an empty list, and the resolver's order is kept as the order of connection
// attempts.
std::vector<IpAddress> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<IpAddress> out;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return out;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    IpAddress a;
    if (ai->ai_family == AF_INET) {
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    } else if (ai->ai_family == AF_INET6) {
      a.v6 = true;
      std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(a);
  }
  ::freeaddrinfo(found);
  return out;
}

// The TCP probe only finds out whether an address answers and is closed again; http_head then
// opens its own connection. In the result null means "not known" or "not applicable", and tcp_ok
// may be true beside an error from the HTTP step.
json net_check(const CheckRequest& req) {
  const auto start = Clock::now();
  json out{{"kind", "net_check"},    {"host", req.host},
           {"port", req.port},       {"addresses", req.addresses.size()},
           {"tcp_ok", false},        {"tls_ok", nullptr},
           {"cert_sha256", nullptr}, {"http_status", nullptr},
           {"elapsed_ms", 0}};
  if (req.via_local_proxy) out["via_local_proxy"] = true;
  std::string last_error = "no address";
  bool connected = false;
  for (const auto& a : req.addresses) {
    // Up to five seconds for each address, but all draw on the same deadline: addresses that hang
    // leave less time for the later ones and for the HTTP request.
    const auto failure = tcp_connect(a, req.port, std::min(milliseconds{5000}, left_until(req.deadline)));
    if (!failure) {
      connected = true;
      break;
    }
    last_error = *failure;
  }
  if (!connected) {
    out["error"] = "TCP connection failed: " + last_error;
  } else {
    out["tcp_ok"] = true;
    http_head(req, out);
  }
  out["elapsed_ms"] = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  // Done last, so that the TCP and the HTTP error texts are both masked and shortened.
  if (out.contains("error")) out["error"] = cut_error(out["error"].get<std::string>());
  return out;
}

json run_net_check(const json& input, const agent::prepare::ReadCallContext& context,
                   const NetCheckHooks& hooks) {
  // Taken before anything else, so the lookup and the check share these ten seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  auto args = check_host_args(input);
  if (!args) return std::move(args.error());
  const std::string host = args->first;
  const std::uint16_t port = args->second;
  // Comes before the lookup, so a host that is not allowed does not even cause a DNS query.
  if (!context.approved && !is_allowed_host(allowed_hosts(context), host)) {
    return agent::contract::error_value("needs_approval", "the user has to allow checking this host first");
  }
  std::vector<IpAddress> addresses;
  {
    // The job holds copies because it may still be running after this function has returned;
    // dropping its future does not wait for it.
    auto lookup = on_check_runtime<std::vector<IpAddress>>(
        [resolve = hooks.resolve, host, port] { return resolve(host, port); });
    const auto until = std::min(deadline, Clock::now() + std::chrono::seconds(3));
    if (lookup.valid() && lookup.wait_until(until) == std::future_status::ready) {
      try {
        // Throws if the lookup threw or could not be started. The list then stays empty, as after
        // a timeout, and all these cases end as dns_failed.
        addresses = lookup.get();
      } catch (const std::future_error&) {
      }
    }
  }
  if (addresses.empty())
    return agent::contract::error_value("dns_failed", "the host name did not resolve to any address");
  // One forbidden address refuses the whole host, even beside public ones, since the connection
  // may go to any in the list.
  if (std::any_of(addresses.begin(), addresses.end(), is_forbidden_address)) {
    return agent::contract::error_value(
        "forbidden_address", "the host resolves to a local, private or reserved address; it is not checked");
  }
  CheckRequest req;
  req.host = host;
  req.port = port;
  req.addresses = std::move(addresses);
  // Only port 80 is tried with plain HTTP; any other port that passed the argument check gets
  // https.
  req.tls = port != 80;
  req.via_local_proxy = std::any_of(req.addresses.begin(), req.addresses.end(), in_local_proxy_range);
  req.deadline = deadline;
  // `req` is copied for the same reason as in the lookup: a check that overruns the wait keeps
  // using it.
  auto checked = on_check_runtime<json>([check = hooks.check, req] { return check(req); });
  // Every limit of the check derives from the deadline; the slack only covers
  // a check that never reports back.
  if (checked.valid() &&
      checked.wait_until(deadline + std::chrono::seconds(3)) == std::future_status::ready) {
    try {
      return checked.get();
    } catch (const std::future_error&) {
    }
  }
  return agent::contract::error_value("check_failed", "the network check did not finish");
}

}  // namespace tv4::agent::tools::net
