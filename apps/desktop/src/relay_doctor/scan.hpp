#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "http/async.hpp"
#include "own_endpoint/relay_settings.hpp"
#include "own_endpoint/tool_env.hpp"
#include "relay_doctor/model.hpp"
#include "relay_doctor/probe.hpp"
#include "relay_doctor/profile.hpp"
#include "relay_doctor/proxy.hpp"

namespace tv4::relay_doctor {

struct ScanContext {
  own_endpoint::ToolEnv env;
  profile::ProviderProfile profile;
  std::chrono::milliseconds probe_timeout{8'000};
  bool network = true;
  PortTest port_test = local_port_open;
  std::optional<std::vector<std::string>> given_interfaces;
  http::Clock::time_point started;
  http::Clock::time_point deadline;
  Resolver resolver = system_resolve;
};

// started = now, deadline 30 s later.
ScanContext make_scan_context(own_endpoint::ToolEnv env, profile::ProviderProfile profile, bool network,
                              bool sandbox);

// Never fails once started; nothing outlives the deadline but late
// blocking work whose results are dropped.
http::Task<RelayDoctorReport> scan(ScanContext ctx);

struct ProbeRoutes {
  std::optional<std::string> own_proxy;
  std::optional<std::string> fallback_proxy;
};

// The endpoints to probe and the routes of each, from the gathered state.
std::vector<ProbeTarget> probe_targets(const std::vector<own_endpoint::RelaySetting>& relevant,
                                       const profile::ProviderProfile& profile);
ProbeRoutes probe_routes(const ProbeTarget& target,
                         const std::vector<own_endpoint::ProxyDefinition>& definitions,
                         const own_endpoint::ToolEnv& env, const LocalProxyState& state);

}  // namespace tv4::relay_doctor
