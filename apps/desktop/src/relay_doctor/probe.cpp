#include "relay_doctor/probe.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "http_client/client.hpp"
#include "text/text.hpp"

namespace tv4::relay_doctor {

namespace {

using Clock = std::chrono::steady_clock;

bool timeout_or_transport(std::string_view code) {
  return code == "net.connect_failed" || code == "net.timeout" || code == "net.tls_failed" ||
         code == "net.dns_failed";
}

}  // namespace

bool system_resolve(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit) {
  // getaddrinfo has no time limit of its own: a lookup that outlives the
  // limit is left to finish on its own thread.
  auto result = std::make_shared<std::promise<bool>>();
  auto future = result->get_future();
  try {
    std::thread([result, host, port] {
      addrinfo hints{};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* list = nullptr;
      const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
      const bool ok = rc == 0 && list != nullptr;
      if (list) ::freeaddrinfo(list);
      result->set_value(ok);
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  if (future.wait_for(limit) != std::future_status::ready) return false;
  return future.get();
}

bool code_reached(std::string_view code) { return code == "net.ok" || code == "net.ok_unauthenticated"; }

RouteProbeResult probe_task(const ProbeTarget& target, const profile::ProviderProfile& profile,
                            const std::optional<std::string>& route_proxy,
                            const std::optional<std::string>& fallback_proxy,
                            std::chrono::milliseconds timeout, std::uint64_t index,
                            const Resolver& resolver) {
  RouteProbeResult r;
  r.index = index;
  r.first_direct = !route_proxy.has_value();
  r.first = probe::probe_base(timeout, target, profile, route_proxy, resolver);
  if (fallback_proxy && timeout_or_transport(r.first.code))
    r.fallback = probe::probe_base(timeout, target, profile, fallback_proxy, resolver);
  return r;
}

}  // namespace tv4::relay_doctor

namespace tv4::relay_doctor::probe {

namespace {

using Clock = std::chrono::steady_clock;

bool header_value_sendable(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 0x20 && b <= 0x7E);
  });
}

std::string lower_host(const boost::urls::url_view& u) {
  if (u.host_type() == boost::urls::host_type::ipv6) return u.host_ipv6_address().to_string();
  return text::ascii_lower(u.host());
}

std::string_view classify_error(const http_client::ClientError& e) {
  using Kind = http_client::ClientError::Kind;
  if (e.kind() == Kind::Timeout) return "net.timeout";
  if (e.kind() == Kind::InvalidRequest || e.kind() == Kind::Build) return "net.connect_failed";
  auto mentions_tls = [](const std::string& text) {
    const std::string t = text::ascii_lower(text);
    return t.find("certificate") != std::string::npos || t.find("tls") != std::string::npos ||
           t.find("handshake") != std::string::npos;
  };
  if (mentions_tls(e.message())) return "net.tls_failed";
  for (const auto& cause : e.causes())
    if (mentions_tls(cause)) return "net.tls_failed";
  return "net.connect_failed";
}

bool redirect_to_same_https(const boost::urls::url_view& probe, std::string_view location) {
  if (text::ascii_lower(probe.scheme()) != "http" || probe.has_port()) return false;
  boost::urls::url resolved;
  auto ref = boost::urls::parse_uri_reference(text::trim(location));
  if (!ref) return false;
  if (boost::urls::resolve(probe, *ref, resolved).has_error()) return false;
  if (text::ascii_lower(resolved.scheme()) != "https" || resolved.has_port() || resolved.has_query())
    return false;
  if (lower_host(resolved) != lower_host(probe)) return false;
  return resolved.encoded_path() == probe.encoded_path();
}

struct Exchange {
  std::mutex mutex;
  std::condition_variable changed;
  bool decided = false;  // the outcome no longer depends on the rest
  bool done = false;
  std::optional<std::uint16_t> status;
  std::optional<std::string> location;
  std::string_view code;
  std::optional<http_client::ClientError> error;
  std::uint64_t blank = 0;
};

}  // namespace

bool key_release_allowed(std::string_view base, const profile::ProviderProfile& profile, bool with_proxy) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed || !parsed->has_authority()) return false;
  const std::string host = lower_host(*parsed);
  const auto hosts = profile::profile_hosts(profile);
  if (host.empty() || std::find(hosts.begin(), hosts.end(), host) == hosts.end()) return false;
  const std::string scheme = text::ascii_lower(parsed->scheme());
  if (scheme == "https") return true;
  return scheme == "http" && !with_proxy && model::is_loopback_host(host);
}

ProbeOutcome probe_base(std::chrono::milliseconds timeout, const ProbeTarget& target,
                        const profile::ProviderProfile& profile, const std::optional<std::string>& proxy,
                        const Resolver& resolver) {
  const auto start = Clock::now();
  ProbeOutcome out;
  auto finish = [&](std::string_view code) {
    out.code = code;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    out.elapsed_ms = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
    return out;
  };
  const auto url_text = model::probe_url(target);
  if (!url_text) return finish("net.connect_failed");
  const auto url = boost::urls::parse_uri(*url_text);
  if (!url) return finish("net.connect_failed");

  if (!proxy && url->host_type() == boost::urls::host_type::name) {
    std::uint16_t port = text::ascii_lower(url->scheme()) == "http" ? 80 : 443;
    if (url->has_port()) port = url->port_number();
    if (!resolver(text::ascii_lower(url->host()), port, timeout)) return finish("net.dns_failed");
  }

  std::vector<http::Header> headers;
  headers.push_back({"User-Agent", std::string(kUserAgent)});
  if (!target.openai_style) headers.push_back({"anthropic-version", "2023-06-01"});
  if (target.key && !target.key->empty() && key_release_allowed(target.base, profile, proxy.has_value())) {
    http::Header key_header;
    if (target.openai_style || target.key_source == "ANTHROPIC_AUTH_TOKEN")
      key_header = {"Authorization", "Bearer " + *target.key};
    else
      key_header = {"x-api-key", *target.key};
    if (header_value_sendable(key_header.value)) {
      headers.push_back(std::move(key_header));
      out.sent_key = true;
    }
  }

  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  const auto left = timeout - spent;
  if (left <= std::chrono::milliseconds(0)) return finish("net.timeout");

  http_client::ClientOptions options;
  options.connect_timeout = left;
  options.total_timeout = left;
  options.proxy = http_client::ProxyMode::None;
  options.proxy_env = http_client::ProxyEnv{};
  options.follow_redirects = false;
  options.fixed_proxy = proxy;
  auto client = http_client::Client::build(std::move(options));
  if (!client) {
    out.sent_key = false;
    return finish("net.connect_failed");
  }

  auto ex = std::make_shared<Exchange>();
  http_client::StreamHandlers h;
  h.on_head = [ex](const http_client::ResponseHead& head) {
    std::lock_guard lock(ex->mutex);
    ex->status = static_cast<std::uint16_t>(head.status);
    if (auto loc = head.header("Location")) ex->location = std::string(*loc);
    if (head.status != 200) ex->decided = true;
    ex->changed.notify_all();
  };
  h.on_data = [ex](std::string_view data) {
    std::lock_guard lock(ex->mutex);
    if (ex->decided) return true;
    for (char c : data) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        if (++ex->blank > 65'536) {
          ex->code = "net.non_api_body";
          ex->decided = true;
          break;
        }
        continue;
      }
      ex->code = (c == '{' || c == '[') ? "net.ok" : "net.non_api_body";
      ex->decided = true;
      break;
    }
    if (ex->decided) ex->changed.notify_all();
    return true;
  };
  h.on_done = [ex](std::optional<http_client::ClientError> error) {
    std::lock_guard lock(ex->mutex);
    ex->done = true;
    if (!ex->decided) ex->error = std::move(error);
    ex->changed.notify_all();
  };
  http_client::Request request;
  request.url = *url_text;
  request.headers = std::move(headers);
  auto transfer = client->start(std::move(request), std::move(h));

  {
    std::unique_lock lock(ex->mutex);
    // curl's own limit ends the transfer; the margin only guards against a
    // transfer that never reports back.
    const auto guard = Clock::now() + left + std::chrono::seconds(2);
    if (!ex->changed.wait_until(lock, guard, [&] { return ex->decided || ex->done; })) {
      lock.unlock();
      transfer->cancel();
      return finish("net.timeout");
    }
  }
  transfer->cancel();  // the rest of the body is never read

  std::lock_guard lock(ex->mutex);
  out.http_status = ex->status;
  if (!ex->status) {
    if (ex->error && ex->error->kind() == http_client::ClientError::Kind::InvalidRequest) {
      return finish("net.connect_failed");
    }
    return finish(ex->error ? classify_error(*ex->error) : "net.connect_failed");
  }
  const auto status = *ex->status;
  if (status == 200) {
    if (ex->decided) return finish(ex->code);
    if (ex->error) return finish(classify_error(*ex->error));
    return finish("net.non_api_body");
  }
  if (status >= 300 && status < 400 && ex->location)
    out.redirected_to_https = redirect_to_same_https(*url, *ex->location);
  if (status == 401) return finish(out.sent_key ? "net.http_401" : "net.ok_unauthenticated");
  if (status == 403) return finish(out.sent_key ? "net.http_403" : "net.ok_unauthenticated");
  if (status == 404) return finish("net.http_404");
  return finish("net.http_other");
}

}  // namespace tv4::relay_doctor::probe

namespace tv4::relay_doctor {

ProbeOutcome RelayProbeFn::operator()(const ProbeTarget& target,
                                      const profile::ProviderProfile& profile) const {
  if (probe) return probe(target, profile);
  return probe::probe_base(limit, target, profile, std::nullopt);
}

}  // namespace tv4::relay_doctor
