/*
 * Decides from the host text of a URL, without resolving names, whether it is a loopback one:
 * trim, add a missing scheme, parse, then compare the host.
 */
#include "local_gateway/loopback_url.hpp"

#include <boost/url/parse.hpp>
#include <string>

namespace tv4::local_gateway {

bool is_loopback_url(std::string_view url) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!url.empty() && is_space(url.front())) url.remove_prefix(1);
  while (!url.empty() && is_space(url.back())) url.remove_suffix(1);
  if (url.empty()) return false;
  std::string text(url);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return false;
  std::string host = parsed->host();
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Only a matching pair of brackets is taken off: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "0.0.0.0" ||
         host.starts_with("127.");
}

}  // namespace tv4::local_gateway
