#include "relay_doctor/model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <ctime>

#include "relay_doctor/probe.hpp"
#include "text/text.hpp"

namespace tv4::relay_doctor {

std::string_view severity_text(Severity s) {
  switch (s) {
    case Severity::Ok: return "ok";
    case Severity::Info: return "info";
    case Severity::Warn: return "warn";
    case Severity::Error: return "error";
  }
  return "error";
}

Finding Finding::make(std::string code, std::string check, Severity severity) {
  Finding f;
  f.code = std::move(code);
  f.check = std::move(check);
  f.severity = severity;
  return f;
}

Finding& Finding::with_param(std::string name, std::string value) & {
  params[std::move(name)] = std::move(value);
  return *this;
}

Finding&& Finding::with_param(std::string name, std::string value) && {
  params[std::move(name)] = std::move(value);
  return std::move(*this);
}

Finding&& Finding::with_tool(std::string t) && {
  tool = std::move(t);
  return std::move(*this);
}

nlohmann::ordered_json to_json(const Finding& f) {
  nlohmann::ordered_json out;
  out["code"] = f.code;
  out["check"] = f.check;
  out["severity"] = severity_text(f.severity);
  out["tool"] = f.tool ? nlohmann::ordered_json(*f.tool) : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  for (const auto& [k, v] : f.params) params[k] = v;
  out["params"] = std::move(params);
  return out;
}

nlohmann::ordered_json to_json(const Summary& s) {
  return nlohmann::ordered_json{{"ok", s.ok}, {"info", s.info}, {"warn", s.warn}, {"error", s.error}};
}

nlohmann::ordered_json to_json(const RelayDoctorReport& r) {
  nlohmann::ordered_json out;
  out["provider_id"] = r.provider_id;
  out["provider_name"] = r.provider_name;
  out["generated_at"] = r.generated_at;
  out["os"] = r.os;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& f : r.findings) list.push_back(to_json(f));
  out["findings"] = std::move(list);
  out["summary"] = to_json(r.summary);
  return out;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1'000'000 == 0)
      out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0)
      out += fmt::format(".{:06}", frac / 1'000);
    else
      out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

RelayDoctorReport finalize_report(const profile::ProviderProfile& preset, const own_endpoint::ToolEnv& env,
                                  std::vector<Finding> findings, std::chrono::system_clock::time_point now) {
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    return a.check < b.check;
  });
  RelayDoctorReport r;
  for (const auto& f : findings) {
    switch (f.severity) {
      case Severity::Ok: ++r.summary.ok; break;
      case Severity::Info: ++r.summary.info; break;
      case Severity::Warn: ++r.summary.warn; break;
      case Severity::Error: ++r.summary.error; break;
    }
  }
  r.provider_id = preset.id;
  r.provider_name = preset.name;
  r.generated_at = rfc3339_utc(now);
  r.os = env.os;
  r.findings = std::move(findings);
  return r;
}

bool findings_contain(const std::vector<Finding>& list, const Finding& finding) {
  return std::find(list.begin(), list.end(), finding) != list.end();
}

}  // namespace tv4::relay_doctor

namespace tv4::relay_doctor::model {

namespace {

// Byte offsets of the UTF-8 characters of `s` (a stray byte counts as one).
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  return out;
}

bool all_printable(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '!' && c <= '~'; });
}

bool is_web_scheme(std::string_view scheme) {
  const auto s = text::ascii_lower(scheme);
  return s == "http" || s == "https";
}

// Scheme, host and explicit port of a text that may hold blanks or
// non-ASCII characters, which the strict parser refuses.
struct LooseUrl {
  std::string scheme;
  std::string host;
  std::optional<std::string> port;
};

std::optional<LooseUrl> loose_parse(std::string_view text) {
  const auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  LooseUrl u;
  u.scheme = text::ascii_lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':')
      u.port = std::string(authority.substr(close + 2));
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    u.port = std::string(authority.substr(colon + 1));
  }
  if (host.empty()) return std::nullopt;
  u.host = std::string(host);
  if (u.port && u.port->empty()) u.port.reset();
  return u;
}

}  // namespace

std::string mask_secret(std::string_view text) {
  const auto starts = char_starts(text);
  if (starts.size() <= 11) return "•••";
  const std::size_t head_end = starts[3];
  const std::size_t tail_begin = starts[starts.size() - 4];
  return std::string(text.substr(0, head_end)) + "…" + std::string(text.substr(tail_begin));
}

std::string redact_url(std::string_view text) {
  if (!all_printable(text)) {
    auto loose = loose_parse(text);
    if (!loose || !is_web_scheme(loose->scheme)) return mask_secret(text);
    std::string out = loose->scheme + "://" + loose->host;
    if (loose->port) out += ":" + *loose->port;
    return out + "/…";
  }
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) {
    parsed = boost::urls::parse_uri(text);
    if (!parsed) return mask_secret(text);
  }
  if (!is_web_scheme(parsed->scheme())) return mask_secret(text);
  if (!parsed->has_userinfo() && !parsed->has_query() && !parsed->has_fragment()) return std::string(text);
  boost::urls::url u(*parsed);
  const bool had_query = u.has_query();
  if (u.has_userinfo()) {
    u.set_user("***");
    u.remove_password();
  }
  u.remove_query();
  u.remove_fragment();
  std::string out(u.buffer());
  if (had_query) out += "?…";
  return out;
}

std::optional<std::string> probe_url(const ProbeTarget& target) {
  auto parsed = boost::urls::parse_uri(target.base);
  if (!parsed) return std::nullopt;
  if (!is_web_scheme(parsed->scheme()) || !parsed->has_authority() || parsed->host().empty())
    return std::nullopt;
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string suffix = "/v1/models";
  if (target.openai_style && text::ascii_lower(path).ends_with("/v1")) suffix = "/models";
  u.set_encoded_path(path + suffix);
  return std::string(u.buffer());
}

std::string probe_display_url(const ProbeTarget& target) {
  if (all_printable(target.base))
    if (auto url = probe_url(target)) return redact_url(*url);
  return redact_url(target.base);
}

Finding probe_finding(const ProbeTarget& target, const ProbeOutcome& outcome) {
  Severity severity = Severity::Error;
  if (outcome.code == "net.ok")
    severity = Severity::Ok;
  else if (outcome.code == "net.ok_unauthenticated")
    severity = Severity::Info;
  else if (outcome.code == "net.http_other")
    severity = Severity::Warn;
  Finding f = Finding::make(std::string(outcome.code), "D3", severity);
  f.with_param("url", probe_display_url(target));
  f.with_param("status", outcome.http_status ? std::to_string(*outcome.http_status) : std::string());
  f.with_param("elapsed_ms", std::to_string(outcome.elapsed_ms));
  if (outcome.redirected_to_https) f.with_param("redirect", "https");
  if (target.tool) f.tool = *target.tool;
  return f;
}

nlohmann::ordered_json probe_result(const ProbeTarget& target, const ProbeOutcome& outcome) {
  nlohmann::ordered_json out = to_json(probe_finding(target, outcome));
  out["base"] = target.base;
  out["http_status"] =
      outcome.http_status ? nlohmann::ordered_json(*outcome.http_status) : nlohmann::ordered_json(nullptr);
  out["elapsed_ms"] = outcome.elapsed_ms;
  out["sent_key"] = outcome.sent_key;
  return out;
}

ProbeTarget new_probe_target(std::string_view key, const profile::ProviderProfile& profile, std::string base,
                             bool openai_style, std::string key_source) {
  ProbeTarget t;
  const std::string_view trimmed = text::trim(key);
  if (!trimmed.empty() && probe::key_release_allowed(base, profile, false)) t.key = std::string(trimmed);
  t.base = std::move(base);
  t.openai_style = openai_style;
  t.key_source = std::move(key_source);
  return t;
}

bool is_loopback_host(std::string_view host) {
  if (text::ascii_lower(host) == "localhost") return true;
  if (host == "::1" || host == "[::1]") return true;
  // An IPv4 literal whose first byte is 127.
  int parts = 0;
  std::size_t i = 0;
  std::string first;
  while (i <= host.size()) {
    const auto dot = host.find('.', i);
    const auto piece = host.substr(i, dot == std::string_view::npos ? std::string_view::npos : dot - i);
    if (piece.empty() || piece.size() > 3 ||
        !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (std::stoi(std::string(piece)) > 255) return false;
    if (parts == 0) first = piece;
    ++parts;
    if (dot == std::string_view::npos) break;
    i = dot + 1;
  }
  return parts == 4 && first == "127";
}

}  // namespace tv4::relay_doctor::model
