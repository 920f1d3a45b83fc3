#include "server/external_url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "app_state/app_state.hpp"
#include "relay_doctor/profile.hpp"
#include "server/guard.hpp"
#include "server/open_in_browser.hpp"
#include "server/replies.hpp"
#include "text/text.hpp"

namespace tv4::server {

namespace urls = boost::urls;

namespace {

constexpr std::string_view kOutsideAllowlist = "external URL is outside official Tolvane allowlist";

struct HttpsUrl {
  std::string origin;      // https://host[:port], the default port left out
  std::string serialised;  // origin, path ("/" when empty), query, fragment
};

// An https URL without user info, or none.
std::optional<HttpsUrl> parse_https(std::string_view text) {
  auto r = urls::parse_uri(text);
  if (!r) return std::nullopt;
  const urls::url_view& u = *r;
  if (text::ascii_lower(u.scheme()) != "https") return std::nullopt;
  if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  // A bare "@" names no user; any user name or password refuses the link.
  if (u.has_userinfo() && (!u.encoded_user().empty() || u.has_password())) return std::nullopt;
  HttpsUrl out;
  out.origin = "https://" + text::ascii_lower(u.encoded_host());
  if (u.has_port() && !u.port().empty()) {
    const auto port = u.port_number();
    if (port == 0 && u.port() != "0") return std::nullopt;  // out of range
    if (port != 443) out.origin += ":" + std::to_string(port);
  }
  out.serialised = out.origin;
  out.serialised += u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) out.serialised += "?" + std::string(u.encoded_query());
  if (u.has_fragment()) out.serialised += "#" + std::string(u.encoded_fragment());
  return out;
}

bool vendor_address(std::string_view t, const VendorSites& s) {
  const auto under = [&](const std::string& host) { return t.starts_with("https://" + host + "/"); };
  const auto exactly = [&](const std::string& host) { return t == "https://" + host; };
  if (under(s.api_host) || under(s.main_domain) || exactly(s.main_domain)) return true;
  // The repository, not a longer name that merely begins like it.
  const std::string repo = "https://" + s.repository;
  if (!t.starts_with(repo)) return false;
  const std::string_view rest = t.substr(repo.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace

std::vector<std::string> relay_preset_pages() {
  std::vector<std::string> pages;
  for (auto& preset : relay_doctor::profile::load_provider_profiles()) {
    pages.push_back(std::move(preset.docs_url));
    pages.push_back(std::move(preset.support_url));
  }
  return pages;
}

std::optional<std::string> allowed_external_url(std::string_view url, const VendorSites& sites,
                                                const std::vector<std::string>& preset_pages) {
  const std::string_view t = text::trim(url);
  if (vendor_address(t, sites)) return std::string(t);
  const auto parsed = parse_https(t);
  if (!parsed) return std::nullopt;
  for (const std::string& page : preset_pages) {
    const auto preset = parse_https(text::trim(page));
    if (preset && preset->origin == parsed->origin) return parsed->serialised;
  }
  return std::nullopt;
}

http::Task<http::Response> open_external_url(app_state::AppState state, http::Request req) {
  static const JsonShape kShape = JsonShape::flat({"url"});
  auto body = extract_json(req, kShape);
  if (!body) co_return std::move(body.error());
  RecordReader r(*body, "struct OpenExternalUrlPayload");
  const auto url = r.required_string("url");
  if (!r.ok()) co_return shape_refusal(*r.error());
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return unauthorized(status);
  const auto target = allowed_external_url(*url, VendorSites{}, relay_preset_pages());
  if (!target) co_return http::Response::text(400, std::string(kOutsideAllowlist));
  open_in_browser(*target);
  co_return http::Response::empty(204);
}

}  // namespace tv4::server
