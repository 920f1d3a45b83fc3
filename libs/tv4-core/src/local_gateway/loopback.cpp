#include "local_gateway/loopback.hpp"

#include <boost/url/parse.hpp>
#include <cctype>
#include <string>

namespace tv4::local_gateway {

bool is_loopback_url(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return false;
  std::string full(text);
  if (full.find("://") == std::string::npos) full = "http://" + full;
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed || !parsed->has_authority()) return false;
  std::string host = parsed->host();
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (host.empty()) return false;
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "0.0.0.0" ||
         host.rfind("127.", 0) == 0;
}

}  // namespace tv4::local_gateway
