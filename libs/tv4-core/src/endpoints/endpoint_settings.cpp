#include "endpoints/endpoint_settings.hpp"

#include <mutex>

namespace tv4::endpoints {

namespace {

std::mutex& settings_mutex() {
  static std::mutex m;
  return m;
}

EndpointSettings& settings_slot() {
  static EndpointSettings s;
  return s;
}

void strip_slashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

}  // namespace

std::string address_host(std::string_view address) {
  if (const auto scheme = address.find("://"); scheme != std::string_view::npos)
    address.remove_prefix(scheme + 3);
  return std::string(address.substr(0, address.find('/')));
}

EndpointSettings endpoint_settings() {
  std::lock_guard lock(settings_mutex());
  return settings_slot();
}

void set_endpoint_settings(EndpointSettings settings) {
  strip_slashes(settings.cn_npm_registry);
  strip_slashes(settings.cn_mirror_site);
  strip_slashes(settings.public_npm_registry);
  strip_slashes(settings.public_node_site);
  strip_slashes(settings.pypi_base);
  strip_slashes(settings.vendor_download_root);
  strip_slashes(settings.cloud_api_base);
  strip_slashes(settings.account_oidc_base);
  strip_slashes(settings.relay_api_endpoint);
  std::lock_guard lock(settings_mutex());
  settings_slot() = std::move(settings);
}

}  // namespace tv4::endpoints
