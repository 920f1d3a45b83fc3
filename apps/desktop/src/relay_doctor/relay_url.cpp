#include "relay_doctor/relay_url.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <vector>

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "relay_doctor/profile.hpp"

namespace tv4::relay_doctor {

namespace urls = boost::urls;

namespace {

struct Parsed {
  std::string scheme;
  std::string origin;  // scheme://host[:port]
  std::string path;
};

bool ends_with_v1(std::string_view path) {
  return path.size() >= 3 && text::ascii_lower(path.substr(path.size() - 3)) == "/v1";
}

std::string without_trailing_slashes(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

std::expected<Parsed, std::string> parse(std::string_view text) {
  auto r = urls::parse_uri(text::trim(text));
  if (!r) return std::unexpected(std::string(kInvalidUrl));
  urls::url u(*r);
  const std::string scheme = text::ascii_lower(u.scheme());
  if (scheme != "http" && scheme != "https") return std::unexpected(std::string(kInvalidUrl));
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(std::string(kInvalidUrl));

  Parsed p;
  p.scheme = scheme;
  std::string host;
  switch (u.host_type()) {
    case urls::host_type::ipv6: host = "[" + u.host_ipv6_address().to_string() + "]"; break;
    case urls::host_type::ipv4: host = u.host_ipv4_address().to_string(); break;
    default: host = text::ascii_lower(u.encoded_host()); break;
  }
  p.origin = scheme + "://" + host;
  if (u.has_port() && !u.port().empty()) {
    const std::uint16_t port = u.port_number();
    const bool standard = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    if (!standard) p.origin += ":" + std::to_string(port);
  }
  p.path = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  return p;
}

}  // namespace

std::expected<std::string, std::string> parse_relay_url(std::string_view text) {
  auto p = parse(text);
  if (!p) return std::unexpected(p.error());
  return p->origin + p->path;
}

std::string strip_v1_path(std::string_view path) {
  std::string p = without_trailing_slashes(path);
  if (ends_with_v1(p)) p = without_trailing_slashes(std::string_view(p).substr(0, p.size() - 3));
  return p;
}

std::expected<std::string, std::string> normalize_relay_url(std::string_view text) {
  auto p = parse(text);
  if (!p) return std::unexpected(p.error());
  return p->origin + strip_v1_path(p->path);
}

std::expected<std::string, std::string> normalize_relay_base(std::string_view text) {
  auto p = parse(text);
  if (!p) return std::unexpected(p.error());
  std::string path = without_trailing_slashes(p->path);
  if (!ends_with_v1(path)) path += "/v1";
  return p->origin + path;
}

std::expected<ByokBases, std::string> normalize_byok_endpoints(std::string_view endpoint) {
  auto p = parse(endpoint);
  if (!p) return std::unexpected(p.error());
  const std::string path = strip_v1_path(p->path);
  std::string anthropic_path = path;
  std::string openai_path = path;
  std::optional<state::RelayProfile> matched;
  if (const auto preset = relay_doctor::profile::find_profile_by_base(p->origin + p->path)) {
    // A path of the preset's own (or none) takes the preset's two paths.
    auto preset_path = [](const std::string& base) {
      auto b = parse(base);
      return b ? strip_v1_path(b->path) : std::string();
    };
    const std::string pa = preset_path(preset->anthropic_base);
    const std::string po = preset_path(preset->openai_base);
    const std::string lower = text::ascii_lower(path);
    if (path.empty() || lower == text::ascii_lower(pa) || lower == text::ascii_lower(po)) {
      anthropic_path = pa;
      openai_path = po;
    }
    matched = state::RelayProfile{preset->id, preset->name, preset->docs_url, preset->support_url};
  }
  auto anthropic = normalize_relay_url(p->origin + anthropic_path);
  auto openai = normalize_relay_base(p->origin + openai_path);
  if (!anthropic) return std::unexpected(anthropic.error());
  if (!openai) return std::unexpected(openai.error());
  return ByokBases{*anthropic, *openai, std::move(matched)};
}

namespace {

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool loopback_text(std::string_view host) {
  const std::string lower = text::ascii_lower(host);
  if (lower == "localhost") return true;
  if (lower.size() > 2 && lower.front() == '[' && lower.back() == ']') {
    auto v6 = urls::parse_ipv6_address(std::string_view(lower).substr(1, lower.size() - 2));
    return v6 && v6->is_loopback();
  }
  auto v4 = urls::parse_ipv4_address(lower);
  return v4 && (v4->to_uint() >> 24) == 127;
}

bool label_ok(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(), [](char c) { return alnum(c) || c == '_' || c == '-'; });
}

bool host_ok(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    if (!label_ok(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool port_ok(std::string_view port) {
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return port.empty() || std::stoul(std::string(port)) < 65536;
}

}  // namespace

std::string drop_host_dot(std::string_view text) {
  auto r = urls::parse_uri(text::trim(text));
  if (!r) return std::string(text);
  urls::url u(*r);
  if (u.host_type() != urls::host_type::name || !u.encoded_host().ends_with('.')) return std::string(text);
  std::string host(u.encoded_host());
  host.pop_back();
  if (host.empty()) return std::string(text);
  u.set_encoded_host(host);
  return std::string(u.buffer());
}

bool looks_like_secret(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  std::vector<std::string> prefixes = {"sk-", "sk_"};
  for (const auto& p : relay_doctor::profile::load_provider_profiles()) {
    if (p.key_prefix && !p.key_prefix->empty()) prefixes.push_back(text::ascii_lower(*p.key_prefix));
  }
  for (const auto& prefix : prefixes) {
    for (std::size_t at = lower.find(prefix); at != std::string::npos; at = lower.find(prefix, at + 1)) {
      if (at == 0 || !alnum(lower[at - 1])) return true;
    }
  }
  for (std::string_view marker :
       {"key=", "token=", "secret=", "passwd=", "password=", "auth=", "sig=", "signature="}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  std::size_t run = 0;
  bool digit = false;
  bool letter = false;
  for (char c : lower) {
    if (!alnum(c)) {
      run = 0;
      digit = letter = false;
      continue;
    }
    ++run;
    (c >= '0' && c <= '9' ? digit : letter) = true;
    if (run >= 32 && digit && letter) return true;
  }
  return false;
}

bool url_scheme_ok(std::string_view text) {
  auto r = urls::parse_uri(text);
  if (!r || r->has_userinfo()) return false;
  const std::string scheme = text::ascii_lower(r->scheme());
  if (!r->has_authority() || r->encoded_host().empty()) return false;
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  switch (r->host_type()) {
    case urls::host_type::ipv4: return (r->host_ipv4_address().to_uint() >> 24) == 127;
    case urls::host_type::ipv6: return r->host_ipv6_address().is_loopback();
    default: return text::ascii_lower(r->encoded_host()) == "localhost";
  }
}

bool url_syntax_ok(std::string_view text, bool base) {
  if (text.empty() || text.size() > 300) return false;
  for (char c : text) {
    if (!alnum(c) && std::string_view("._~:/%#+,;=!$&*()[]?-").find(c) == std::string_view::npos)
      return false;
  }
  if (base && text.find_first_of("?#") != std::string_view::npos) return false;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.compare(colon + 1, 2, "//") != 0) return false;
  const std::string scheme = text::ascii_lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host;
  std::string_view port;
  bool has_port = false;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || !urls::parse_ipv6_address(authority.substr(1, close - 1)))
      return false;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      has_port = true;
    }
  } else {
    if (authority.find_first_of("[]") != std::string_view::npos) return false;
    const std::size_t c = authority.find(':');
    host = authority.substr(0, c);
    if (c != std::string_view::npos) {
      port = authority.substr(c + 1);
      has_port = true;
    }
    if (!host_ok(host)) return false;
  }
  if (has_port && !port_ok(port)) return false;
  if (scheme == "https") return true;
  if (scheme == "http") {
    std::string_view h = host;
    if (!h.starts_with("[") && h.ends_with('.')) h.remove_suffix(1);
    return loopback_text(h);
  }
  return false;
}

std::optional<std::string> shareable_base(const std::expected<std::string, std::string>& value) {
  if (!value || !url_scheme_ok(*value) || !url_syntax_ok(*value, true) || looks_like_secret(*value)) {
    return std::nullopt;
  }
  return *value;
}

std::optional<std::string> shareable_url(std::optional<std::string_view> value) {
  if (!value || !url_scheme_ok(*value) || !url_syntax_ok(*value, false) || looks_like_secret(*value)) {
    return std::nullopt;
  }
  return std::string(*value);
}

}  // namespace tv4::relay_doctor
