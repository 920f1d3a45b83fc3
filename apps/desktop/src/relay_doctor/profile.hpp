#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_gateway/upstream.hpp"
#include "state/desktop_state.hpp"

namespace tv4::relay_doctor::profile {

// One built-in relay provider preset.
struct ProviderProfile {
  std::string id;
  std::string name;
  std::string anthropic_base;
  std::string openai_base;
  std::vector<std::string> alt_bases;
  std::string docs_url;
  std::string support_url;
  std::optional<std::string> key_prefix;
  std::optional<std::string> console_url;
  std::map<std::string, std::map<std::string, std::string>> guide_urls;

  // The lower-cased hosts of every base that parses as a URL with a host.
  std::set<std::string> hosts() const;
  bool operator==(const ProviderProfile&) const = default;
};

// The embedded presets in table order, parsed afresh on every call.
std::vector<ProviderProfile> load_provider_profiles();
// Parses a presets document; throws on a malformed one.
std::vector<ProviderProfile> parse_provider_profiles(std::string_view text);
// The lower-cased hosts of the bases, without duplicates, in base order.
std::vector<std::string> profile_hosts(const ProviderProfile& profile);
// The URL's host (any scheme, untrimmed) is one of the profile's hosts.
bool profile_matches_base(const ProviderProfile& profile, std::string_view url);
std::optional<ProviderProfile> find_profile_by_base(std::string_view url);
// What the UI lists: no alt_bases, no support_url.
nlohmann::ordered_json provider_summary(const ProviderProfile& profile);

// The lower-cased host of an absolute URL of any scheme, IPv6 without
// brackets; none without a host or when the text does not parse.
std::optional<std::string> url_host(std::string_view url);

// The host of an http or https URL: trimmed, lower-cased, trailing dot removed.
std::optional<std::string> http_url_host(std::string_view url);
bool is_own_relay_host(std::string_view host);
bool is_own_relay_url(std::string_view url);
// Exactly one of the two bases is on the vendor's relay.
bool bases_mixed(std::string_view anthropic_base, std::string_view openai_base);

// The saved BYOK bases when BYOK is configured, both are saved and they are
// not split between the vendor's relay and another host.
std::optional<std::pair<std::string, std::string>> byok_base_pair(const state::DesktopState& state);

// Recomputes byok_needs_reentry, relay and partner_mode from the BYOK bases.
void refresh_partner_relay(state::DesktopState& state);

// Every installed-app record bound to "tv4", then the relay record, the
// partner-mode flags and byok_needs_reentry recomputed. Neither saves nor locks.
void refresh_installed_api_sources(state::DesktopState& state);

}  // namespace tv4::relay_doctor::profile
