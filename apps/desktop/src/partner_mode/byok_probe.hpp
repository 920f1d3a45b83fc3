#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/async.hpp"
#include "relay_doctor/model.hpp"
#include "relay_doctor/probe.hpp"
#include "relay_doctor/profile.hpp"

namespace tv4::partner_mode {

using relay_doctor::ProbeOutcome;
using relay_doctor::ProbeTarget;
using relay_doctor::profile::ProviderProfile;

// Both sides of a BYOK probe, each with the target it probed.
struct ByokProbeReport {
  ProbeTarget anthropic_target;
  ProbeOutcome anthropic;
  ProbeTarget openai_target;
  ProbeOutcome openai;

  // {"anthropic": <finding, base, http_status, elapsed_ms, sent_key>, "openai": ...}
  nlohmann::ordered_json to_json() const;
};

// The profile of a BYOK probe: its hosts are exactly the two bases' hosts,
// so a key may go nowhere else.
ProviderProfile byok_probe_profile(const std::string& anthropic_base, const std::string& openai_base);

// One side: the probe runs as a task of its own; a timer that runs out first
// gives "net.timeout", a task that ends without an outcome "net.connect_failed".
http::Task<ProbeOutcome> probe_with_timeout(std::chrono::milliseconds limit, ProbeTarget target,
                                            ProviderProfile profile,
                                            std::shared_ptr<const relay_doctor::RelayProbeFn> probe);

// Probes the Anthropic-style and the OpenAI-style base at once; never fails.
http::Task<ByokProbeReport> probe_byok_relay(std::chrono::milliseconds limit, std::string anthropic_base,
                                             std::string openai_base, std::string key,
                                             std::shared_ptr<const relay_doctor::RelayProbeFn> probe);

// The key-release test: the URL's host is one of the profile's, and the
// scheme is https, or http to a loopback host without a proxy.
bool is_https_or_loopback(const ProviderProfile& profile, std::string_view url,
                          const std::optional<std::string>& proxy);
// "localhost" in any case, 127.x.y.z or ::1.
bool is_loopback_host(std::string_view host);

}  // namespace tv4::partner_mode
