#include "relay_doctor/profile.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "own_endpoint/tool_env.hpp"
#include "relay_providers.hpp"
#include "text/text.hpp"

namespace tv4::relay_doctor::profile {

namespace {

std::string required_text(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) throw std::runtime_error(std::string("missing ") + key);
  return it->get<std::string>();
}

std::optional<std::string> optional_text(const nlohmann::json& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string("bad ") + key);
  return it->get<std::string>();
}

}  // namespace

std::optional<std::string> url_host(std::string_view url) {
  auto r = boost::urls::parse_absolute_uri(url);
  if (!r || !r->has_authority()) return std::nullopt;
  std::string host;
  if (r->host_type() == boost::urls::host_type::ipv6)
    host = r->host_ipv6_address().to_string();
  else
    host = text::ascii_lower(r->host());
  if (host.empty()) return std::nullopt;
  return host;
}

std::vector<ProviderProfile> parse_provider_profiles(std::string_view text) {
  const auto doc = nlohmann::json::parse(text);
  if (!doc.is_array()) throw std::runtime_error("not an array");
  std::vector<ProviderProfile> out;
  for (const auto& item : doc) {
    if (!item.is_object()) throw std::runtime_error("not an object");
    ProviderProfile p;
    p.id = required_text(item, "id");
    p.name = required_text(item, "name");
    p.anthropic_base = required_text(item, "anthropic_base");
    p.openai_base = required_text(item, "openai_base");
    const auto alt = item.find("alt_bases");
    if (alt == item.end() || !alt->is_array()) throw std::runtime_error("missing alt_bases");
    for (const auto& b : *alt) p.alt_bases.push_back(b.get<std::string>());
    p.docs_url = required_text(item, "docs_url");
    p.support_url = required_text(item, "support_url");
    p.key_prefix = optional_text(item, "key_prefix");
    p.console_url = optional_text(item, "console_url");
    if (const auto g = item.find("guide_urls"); g != item.end() && !g->is_null()) {
      for (const auto& [tool, langs] : g->items())
        for (const auto& [lang, url] : langs.items()) p.guide_urls[tool][lang] = url.get<std::string>();
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<ProviderProfile> load_provider_profiles() {
  const auto* file = embedded::relay_providers().find("relay_doctor/providers.json");
  try {
    if (file) return parse_provider_profiles(file->data);
  } catch (const std::exception&) {
  }
  std::fputs("relay_doctor/providers.json is valid\n", stderr);
  std::abort();
}

std::vector<std::string> profile_hosts(const ProviderProfile& profile) {
  std::vector<std::string> hosts;
  auto add = [&](const std::string& base) {
    auto h = url_host(base);
    if (h && std::find(hosts.begin(), hosts.end(), *h) == hosts.end()) hosts.push_back(std::move(*h));
  };
  add(profile.anthropic_base);
  add(profile.openai_base);
  for (const auto& b : profile.alt_bases) add(b);
  return hosts;
}

std::set<std::string> ProviderProfile::hosts() const {
  const auto list = profile_hosts(*this);
  return {list.begin(), list.end()};
}

bool profile_matches_base(const ProviderProfile& profile, std::string_view url) {
  const auto host = url_host(url);
  if (!host) return false;
  const auto hosts = profile_hosts(profile);
  return std::find(hosts.begin(), hosts.end(), *host) != hosts.end();
}

std::optional<ProviderProfile> find_profile_by_base(std::string_view url) {
  for (auto& p : load_provider_profiles())
    if (profile_matches_base(p, url)) return std::move(p);
  return std::nullopt;
}

nlohmann::ordered_json provider_summary(const ProviderProfile& p) {
  nlohmann::ordered_json out;
  out["id"] = p.id;
  out["name"] = p.name;
  out["docs_url"] = p.docs_url;
  out["anthropic_base"] = p.anthropic_base;
  out["openai_base"] = p.openai_base;
  out["key_prefix"] = p.key_prefix ? nlohmann::ordered_json(*p.key_prefix) : nlohmann::ordered_json(nullptr);
  out["console_url"] =
      p.console_url ? nlohmann::ordered_json(*p.console_url) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json guides = nlohmann::ordered_json::object();
  for (const auto& [tool, langs] : p.guide_urls) {
    nlohmann::ordered_json l = nlohmann::ordered_json::object();
    for (const auto& [lang, url] : langs) l[lang] = url;
    guides[tool] = std::move(l);
  }
  out["guide_urls"] = std::move(guides);
  return out;
}

std::optional<std::string> http_url_host(std::string_view url) { return own_endpoint::http_url_host(url); }

bool is_own_relay_host(std::string_view host) { return own_endpoint::is_own_relay_host(host); }

bool is_own_relay_url(std::string_view url) {
  auto host = http_url_host(url);
  return host && is_own_relay_host(*host);
}

bool bases_mixed(std::string_view anthropic_base, std::string_view openai_base) {
  return is_own_relay_url(anthropic_base) != is_own_relay_url(openai_base);
}

std::optional<std::pair<std::string, std::string>> byok_base_pair(const state::DesktopState& state) {
  if (!state.byok_configured || !state.byok_anthropic_base || !state.byok_openai_base) return std::nullopt;
  if (bases_mixed(*state.byok_anthropic_base, *state.byok_openai_base)) return std::nullopt;
  return std::pair(*state.byok_anthropic_base, *state.byok_openai_base);
}

void refresh_partner_relay(state::DesktopState& state) {
  const auto pair = byok_base_pair(state);
  state.byok_needs_reentry = state.byok_configured && !pair;

  std::optional<state::RelayInfo> relay;
  if (pair) {
    auto a = http_url_host(pair->first);
    auto o = http_url_host(pair->second);
    if (a && o && !is_own_relay_host(*a) && !is_own_relay_host(*o)) {
      auto preset = find_profile_by_base(pair->first);
      if (!preset) preset = find_profile_by_base(pair->second);
      std::optional<state::RelayProfile> profile;
      if (preset)
        profile = state::RelayProfile{preset->id, preset->name, preset->docs_url, preset->support_url};
      relay = state::RelayInfo{*a, pair->first, pair->second, std::move(profile)};
    }
  }
  state.relay = std::move(relay);
  state.partner_mode = state.relay.has_value();
}

void refresh_installed_api_sources(state::DesktopState& state) {
  for (auto& [app_id, record] : state.installed_apps) {
    record.api_bound = true;
    record.api_source = "tv4";
  }
  refresh_partner_relay(state);
}

}  // namespace tv4::relay_doctor::profile
