#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoints/endpoint_settings.hpp"
#include "http/async.hpp"
#include "http/message.hpp"

namespace tv4::app_state {
struct AppState;
}

namespace tv4::server {

// The vendor's own addresses that links may open without further checks
// (endpoints::EndpointSettings names them).
struct VendorSites {
  std::string main_domain = endpoints::endpoint_settings().vendor_domain;
  std::string api_host = endpoints::address_host(endpoints::endpoint_settings().relay_api_endpoint);
  std::string repository = "github.com/tolvane/tolvane-desktop";  // organisation and name, no "/" after
};

// The documentation and support addresses of the built-in relay provider
// presets, whose origins links may open.
std::vector<std::string> relay_preset_pages();

// The text to open when the link is allowed: a vendor address (compared as
// text, trimmed), or an https address without user info on the origin of one
// of `preset_pages` (then in its serialised form). None otherwise.
std::optional<std::string> allowed_external_url(std::string_view url, const VendorSites& sites,
                                                const std::vector<std::string>& preset_pages);

// POST /api/system/open-url.
http::Task<http::Response> open_external_url(app_state::AppState state, http::Request req);

}  // namespace tv4::server
