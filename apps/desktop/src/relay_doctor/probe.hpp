#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "relay_doctor/model.hpp"
#include "relay_doctor/profile.hpp"

namespace tv4::relay_doctor {

// Resolves host and port within the limit; false on any failure or when
// nothing came back. Tests replace the system resolver.
using Resolver =
    std::function<bool(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit)>;
bool system_resolve(const std::string& host, std::uint16_t port, std::chrono::milliseconds limit);

struct RouteProbeResult {
  ProbeOutcome first;
  std::uint64_t index = 0;
  bool first_direct = true;
  std::optional<ProbeOutcome> fallback;
};

// net.ok and net.ok_unauthenticated: the route reached the relay.
bool code_reached(std::string_view code);

// Blocking: one task of the scan, with a second try through the fallback
// proxy when the first ended in a transport failure.
RouteProbeResult probe_task(const ProbeTarget& target, const profile::ProviderProfile& profile,
                            const std::optional<std::string>& route_proxy,
                            const std::optional<std::string>& fallback_proxy,
                            std::chrono::milliseconds timeout, std::uint64_t index,
                            const Resolver& resolver = system_resolve);

}  // namespace tv4::relay_doctor

namespace tv4::relay_doctor::probe {

inline constexpr std::string_view kUserAgent = "Tolvane/0.14.2";

// A key goes only to the preset's hosts, over https, or over plain http to
// a loopback host without a proxy.
bool key_release_allowed(std::string_view base, const profile::ProviderProfile& profile, bool with_proxy);

// Blocking; every failure is an outcome.
ProbeOutcome probe_base(std::chrono::milliseconds timeout, const ProbeTarget& target,
                        const profile::ProviderProfile& profile, const std::optional<std::string>& proxy,
                        const Resolver& resolver = system_resolve);

}  // namespace tv4::relay_doctor::probe

namespace tv4::relay_doctor {

// The relay probe: an immutable time limit and, for tests, a probe of their
// own (blocking); empty: the relay doctor's probe of one base, without proxy.
struct RelayProbeFn {
  using Probe = std::function<ProbeOutcome(const ProbeTarget&, const profile::ProviderProfile&)>;
  std::chrono::seconds limit{8};
  Probe probe;

  ProbeOutcome operator()(const ProbeTarget& target, const profile::ProviderProfile& profile) const;
};

}  // namespace tv4::relay_doctor
