/*
 * Builds the URLs that requests are forwarded to and tells whether a custom upstream lies outside
 * the vendor's domain.
 */
#include "local_gateway/url.hpp"

#include <boost/url/parse.hpp>

#include "local_gateway/text.hpp"

namespace tv4::local_gateway {

std::optional<std::string> url_host(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  std::string host = parsed->host();
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  if (host.empty()) return std::nullopt;
  return host;
}

std::string upstream_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out;
  // The 4 extra bytes are for "/v1/", the longer of the two separators.
  out.reserve(base.size() + path.size() + 4);
  out += base;
  out += base.ends_with("/v1") ? "/" : "/v1/";
  out += path;
  return out;
}

std::optional<std::string> gemini_url(const std::optional<std::string>& base, std::string_view rest) {
  if (!base || trim(*base).empty()) return std::nullopt;
  std::string_view b = *base;
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string out(b);
  if (!rest.empty()) {
    out += '/';
    out += rest;
  }
  return out;
}

bool is_external_upstream(const GatewayUpstream& upstream, std::string_view url) {
  if (!upstream.custom) return false;
  const auto host = url_host(url);
  // A custom upstream whose URL shows no host counts as external, since it cannot be matched to
  // the vendor's domain.
  if (!host) return true;
  return !is_relay_host(*host);
}

}  // namespace tv4::local_gateway
