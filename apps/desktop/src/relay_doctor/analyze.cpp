#include "relay_doctor/analyze.hpp"

#include <toml++/toml.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "text/text.hpp"

namespace tv4::relay_doctor::analyze {

namespace {

using model::mask_secret;
using model::redact_url;

constexpr std::string_view kClaudeProxyVars[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"};
constexpr std::string_view kCodexHttpProxyVars[] = {"HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"};
constexpr std::string_view kCodexHttpsProxyVars[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
constexpr std::string_view kNoProxyVars[] = {"NO_PROXY", "no_proxy"};
constexpr std::string_view kSocksSchemes[] = {"socks", "socks4", "socks4a", "socks5", "socks5h"};
constexpr std::string_view kCatalogKeys[] = {"model_catalog_json", "model_catalog_url"};

bool is_kind_env(own_endpoint::SourceKind k) {
  return k == own_endpoint::SourceKind::ProcessEnv || k == own_endpoint::SourceKind::WindowsUserEnv ||
         k == own_endpoint::SourceKind::WindowsSystemEnv;
}

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  return s;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

Finding credential_finding(std::string code, Severity severity, std::string_view tool) {
  return Finding::make(std::move(code), "D1", severity).with_tool(std::string(tool));
}

Finding format_finding(const own_endpoint::RelaySetting& s, std::string code, Severity severity) {
  return Finding::make(std::move(code), "D2", severity).with_tool(s.tool);
}

Finding with_value_and_location(Finding f, const own_endpoint::RelaySetting& s) {
  f.with_param("value", redact_url(s.value));
  f.with_param("location", s.location);
  return f;
}

std::optional<std::string> map_lookup(const std::map<std::string, std::string>& m, std::string_view name,
                                      bool case_insensitive) {
  if (!case_insensitive) {
    const auto it = m.find(std::string(name));
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  const std::string lower = text::ascii_lower(name);
  for (const auto& [k, v] : m)
    if (text::ascii_lower(k) == lower) return v;
  return std::nullopt;
}

bool valid_env_var_name(std::string_view v) {
  if (v.empty() || (v[0] >= '0' && v[0] <= '9')) return false;
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

// The host of a trimmed value parsed as a URL, trailing dots removed.
std::optional<std::string> trimmed_host(std::string_view value) {
  auto host = profile::url_host(text::trim(value));
  if (!host) return std::nullopt;
  while (!host->empty() && host->back() == '.') host->pop_back();
  return host;
}

}  // namespace

bool is_base_url_name(std::string_view name) {
  if (own_endpoint::is_secret_name(name)) return false;
  return name == "ANTHROPIC_BASE_URL" || name == "openai_base_url" || name.ends_with(".base_url");
}

BaseStyle base_style(const own_endpoint::RelaySetting& s) {
  if (own_endpoint::is_secret_name(s.name)) return BaseStyle::None;
  if (s.tool == "claude-code" && s.name == "ANTHROPIC_BASE_URL") return BaseStyle::Anthropic;
  if (s.tool == "codex-cli" && (s.name == "openai_base_url" || s.name.ends_with(".base_url")))
    return BaseStyle::Openai;
  return BaseStyle::None;
}

bool is_codex_env_key_name(std::string_view name) {
  constexpr std::string_view head = "model_providers.";
  constexpr std::string_view tail = ".env_key";
  return name.size() > head.size() + tail.size() - 1 && name.starts_with(head) && name.ends_with(tail);
}

bool is_tool_key(std::string_view tool, const own_endpoint::RelaySetting& s) {
  return s.tool == tool && own_endpoint::is_secret_name(s.name);
}

std::string var_label(std::string_view name) {
  if (name.starts_with("env_key:")) name.remove_prefix(8);
  return std::string(name);
}

std::vector<bool> relevance_mask(const std::vector<own_endpoint::RelaySetting>& settings,
                                 const ProviderProfile& profile) {
  std::set<std::string> relay_providers;
  for (const auto& s : settings)
    if (s.tool == "codex-cli" && s.name.ends_with(".base_url") && s.provider &&
        profile::profile_matches_base(profile, s.value))
      relay_providers.insert(*s.provider);
  bool orphan = false;
  for (const auto& p : relay_providers) {
    const bool has_key =
        std::any_of(settings.begin(), settings.end(), [&](const own_endpoint::RelaySetting& s) {
          return s.tool == "codex-cli" && s.provider == p &&
                 (is_codex_env_key_name(s.name) || own_endpoint::is_secret_name(s.name));
        });
    if (!has_key) orphan = true;
  }
  const bool top_level =
      std::any_of(settings.begin(), settings.end(), [&](const own_endpoint::RelaySetting& s) {
        return s.tool == "codex-cli" && !s.provider && s.name == "openai_base_url" &&
               profile::profile_matches_base(profile, s.value);
      });
  std::vector<bool> flags;
  for (const auto& s : settings) {
    if (s.tool != "codex-cli")
      flags.push_back(true);
    else if (s.provider)
      flags.push_back(relay_providers.count(*s.provider) > 0);
    else if (!own_endpoint::is_secret_name(s.name))
      flags.push_back(true);
    else
      flags.push_back(top_level ? true : orphan);
  }
  return flags;
}

std::vector<own_endpoint::RelaySetting> relevant_settings(
    const std::vector<own_endpoint::RelaySetting>& settings, const ProviderProfile& profile) {
  const auto flags = relevance_mask(settings, profile);
  std::vector<own_endpoint::RelaySetting> out;
  for (std::size_t i = 0; i < settings.size(); ++i)
    if (flags[i]) out.push_back(settings[i]);
  return out;
}

const own_endpoint::ProxyDefinition* find_definition(
    const std::vector<own_endpoint::ProxyDefinition>& definitions, const std::vector<std::string_view>& names,
    std::string_view tool, bool case_insensitive) {
  auto same = [&](std::string_view a, std::string_view b) {
    return case_insensitive ? text::ascii_lower(a) == text::ascii_lower(b) : a == b;
  };
  auto search = [&](auto accept) -> const own_endpoint::ProxyDefinition* {
    for (auto name : names)
      for (const auto& d : definitions)
        if (accept(d) && same(d.name, name)) return &d;
    return nullptr;
  };
  auto claude_file = [](const own_endpoint::ProxyDefinition& d) {
    return d.kind == own_endpoint::SourceKind::ClaudeSettings;
  };
  auto other = [](const own_endpoint::ProxyDefinition& d) {
    return d.kind != own_endpoint::SourceKind::ClaudeSettings;
  };
  if (tool == "codex-cli") return search(other);
  if (auto d = search(claude_file)) return d;
  return search(other);
}

std::pair<const own_endpoint::ProxyDefinition*, const own_endpoint::ProxyDefinition*> tool_proxy_definitions(
    const std::vector<own_endpoint::ProxyDefinition>& definitions, std::string_view tool,
    std::string_view base, bool case_insensitive) {
  std::vector<std::string_view> names;
  if (tool != "codex-cli") {
    names.assign(std::begin(kClaudeProxyVars), std::end(kClaudeProxyVars));
  } else {
    const auto parsed = boost::urls::parse_uri(base);
    const bool http = parsed && text::ascii_lower(parsed->scheme()) == "http";
    if (http)
      names.assign(std::begin(kCodexHttpProxyVars), std::end(kCodexHttpProxyVars));
    else
      names.assign(std::begin(kCodexHttpsProxyVars), std::end(kCodexHttpsProxyVars));
  }
  const std::vector<std::string_view> no_names(std::begin(kNoProxyVars), std::end(kNoProxyVars));
  return {find_definition(definitions, names, tool, case_insensitive),
          find_definition(definitions, no_names, tool, case_insensitive)};
}

std::tuple<bool, int, bool> key_rank(const own_endpoint::RelaySetting& s) {
  return {s.kind != own_endpoint::SourceKind::ClaudeSettings, static_cast<int>(s.kind),
          s.name != "ANTHROPIC_AUTH_TOKEN"};
}

std::optional<std::string> protocol_path(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  std::string path(parsed->encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  path = text::ascii_lower(path);
  if (path.ends_with("/v1")) path.resize(path.size() - 3);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

void push_unique(std::vector<Finding>& findings, Finding finding) {
  if (!findings_contain(findings, finding)) findings.push_back(std::move(finding));
}

void credential_rules(std::string_view tool, const std::vector<own_endpoint::RelaySetting>& relevant,
                      const ProviderProfile& profile, const own_endpoint::ToolEnv& env,
                      std::vector<Finding>& findings) {
  std::vector<const own_endpoint::RelaySetting*> S, K, K2;
  for (const auto& s : relevant)
    if (s.tool == tool) S.push_back(&s);
  for (auto* s : S)
    if (own_endpoint::is_secret_name(s->name)) K.push_back(s);
  for (auto* s : K)
    if (!s->dynamic) K2.push_back(s);

  // Different keys.
  std::set<std::string> values;
  for (auto* s : K2) values.insert(s->value);
  if (values.size() > 1) {
    std::set<std::string> entries;
    for (auto* s : K2) {
      std::string e = mask_secret(s->value) + " @ " + s->location;
      if (s->provider) e += " (" + *s->provider + ")";
      entries.insert(std::move(e));
    }
    findings.push_back(credential_finding("cred.multiple_keys", Severity::Warn, tool)
                           .with_param("keys", join({entries.begin(), entries.end()}, "; ")));
  }

  // Token and API key.
  if (tool == "claude-code") {
    std::vector<const std::string*> tokens, api_keys;
    for (auto* s : K2) {
      if (s->name == "ANTHROPIC_AUTH_TOKEN") tokens.push_back(&s->value);
      if (s->name == "ANTHROPIC_API_KEY") api_keys.push_back(&s->value);
    }
    bool done = false;
    for (auto* t : tokens) {
      for (auto* k : api_keys) {
        if (*t == *k) continue;
        findings.push_back(credential_finding("cred.token_and_api_key", Severity::Warn, "claude-code")
                               .with_param("token", mask_secret(*t))
                               .with_param("api_key", mask_secret(*k)));
        done = true;
        break;
      }
      if (done) break;
    }
  }

  // Saved in Windows, different from the running process.
  if (env.windows_user_env || env.windows_system_env) {
    const bool ci = env.os == "windows";
    std::set<std::string> seen;
    for (auto* s : S) {
      if (!is_kind_env(s->kind)) continue;
      const bool secret = own_endpoint::is_secret_name(s->name);
      if (!secret && !is_base_url_name(s->name)) continue;
      const std::string var = var_label(s->name);
      if (!seen.insert(var).second) continue;
      std::optional<std::string> saved;
      if (env.windows_user_env) saved = map_lookup(*env.windows_user_env, var, true);
      if (!saved && env.windows_system_env) saved = map_lookup(*env.windows_system_env, var, true);
      const auto running = map_lookup(env.vars, var, ci);
      if (saved == running) continue;
      auto show = [&](const std::optional<std::string>& v) -> std::string {
        if (!v) return "(none)";
        return secret ? mask_secret(*v) : redact_url(*v);
      };
      findings.push_back(credential_finding("cred.saved_differs_from_running", Severity::Warn, tool)
                             .with_param("var", var)
                             .with_param("saved", show(saved))
                             .with_param("running", show(running)));
    }
  }

  // Values computed by the shell.
  for (auto* s : S)
    if (s->dynamic)
      push_unique(findings, credential_finding("cred.dynamic_value", Severity::Info, tool)
                                .with_param("var", var_label(s->name))
                                .with_param("location", s->location));

  const bool points_at_relay = std::any_of(S.begin(), S.end(), [&](const own_endpoint::RelaySetting* s) {
    return !s->dynamic && is_base_url_name(s->name) && profile::profile_matches_base(profile, s->value);
  });

  if (points_at_relay) {
    std::vector<Finding> missing;
    for (auto* s : S) {
      if (!is_codex_env_key_name(s->name)) continue;
      const bool has = std::any_of(K.begin(), K.end(), [&](const own_endpoint::RelaySetting* k) {
        return k->provider == s->provider;
      });
      if (has) continue;
      missing.push_back(
          credential_finding("cred.no_key", Severity::Error, tool)
              .with_param("var", valid_env_var_name(s->value) ? s->value : mask_secret(s->value))
              .with_param("location", s->location));
    }
    if (K.empty() && missing.empty()) {
      const auto helper = std::find_if(
          S.begin(), S.end(), [](const own_endpoint::RelaySetting* s) { return s->name == "apiKeyHelper"; });
      if (helper != S.end())
        findings.push_back(credential_finding("cred.api_key_helper", Severity::Info, tool)
                               .with_param("location", (*helper)->location));
      else
        findings.push_back(credential_finding("cred.no_key", Severity::Error, tool));
    }
    for (auto& f : missing) push_unique(findings, std::move(f));
    if (profile.key_prefix) {
      for (auto* s : K2)
        if (!trim_left(s->value).starts_with(*profile.key_prefix))
          push_unique(findings, credential_finding("cred.key_prefix_mismatch", Severity::Warn, tool)
                                    .with_param("key", mask_secret(s->value))
                                    .with_param("location", s->location));
    }
    return;
  }

  if (!profile.key_prefix) return;
  for (auto* s : S) {
    if (is_base_url_name(s->name) && s->dynamic) return;
    if (s->name == "OPENAI_BASE_URL" && profile::profile_matches_base(profile, s->value)) return;
  }
  const auto key = std::find_if(S.begin(), S.end(), [&](const own_endpoint::RelaySetting* s) {
    return own_endpoint::is_secret_name(s->name) && !s->dynamic &&
           trim_left(s->value).starts_with(*profile.key_prefix);
  });
  if (key == S.end()) return;
  std::vector<const own_endpoint::RelaySetting*> B;
  for (auto* s : S)
    if (is_base_url_name(s->name)) B.push_back(s);
  if (tool == "claude-code" && !B.empty()) {
    auto rank = [](const own_endpoint::RelaySetting* s) {
      return std::pair(s->kind != own_endpoint::SourceKind::ClaudeSettings, static_cast<int>(s->kind));
    };
    const own_endpoint::RelaySetting* best = B.front();
    for (auto* s : B)
      if (rank(s) < rank(best)) best = s;
    B = {best};
  }
  bool official = B.empty();
  for (auto* s : B) {
    const auto host = trimmed_host(s->value);
    if (host && std::any_of(std::begin(kOfficialApiHosts), std::end(kOfficialApiHosts),
                            [&](std::string_view h) { return *host == h; }))
      official = true;
  }
  Finding f =
      credential_finding("cred.key_without_relay_base", official ? Severity::Warn : Severity::Info, tool)
          .with_param("key", mask_secret((*key)->value))
          .with_param("var", var_label((*key)->name))
          .with_param("location", (*key)->location)
          .with_param("base", tool == "claude-code" ? profile.anthropic_base : profile.openai_base);
  if (!official) f.with_param("current", redact_url(B.front()->value));
  findings.push_back(std::move(f));
}

void format_rules(const std::vector<own_endpoint::RelaySetting>& settings, const std::vector<bool>& relevant,
                  const ProviderProfile& profile, std::vector<Finding>& findings) {
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const own_endpoint::RelaySetting& s = settings[i];
    if (s.dynamic) continue;
    const bool base_name = is_base_url_name(s.name);
    const bool rel = i < relevant.size() && relevant[i];
    if (!base_name && !(rel && own_endpoint::is_secret_name(s.name))) continue;

    // The first character outside "!".."~", counted in characters.
    std::size_t index = 0;
    for (std::size_t b = 0; b < s.value.size(); ++index) {
      const auto c = static_cast<unsigned char>(s.value[b]);
      std::uint32_t cp = c;
      std::size_t len = 1;
      if (c >= 0xF0 && b + 3 < s.value.size() + 0) {
        cp = (c & 0x07u) << 18 | (static_cast<unsigned char>(s.value[b + 1]) & 0x3Fu) << 12 |
             (static_cast<unsigned char>(s.value[b + 2]) & 0x3Fu) << 6 |
             (static_cast<unsigned char>(s.value[b + 3]) & 0x3Fu);
        len = 4;
      } else if (c >= 0xE0 && b + 2 < s.value.size()) {
        cp = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(s.value[b + 1]) & 0x3Fu) << 6 |
             (static_cast<unsigned char>(s.value[b + 2]) & 0x3Fu);
        len = 3;
      } else if (c >= 0xC0 && b + 1 < s.value.size()) {
        cp = (c & 0x1Fu) << 6 | (static_cast<unsigned char>(s.value[b + 1]) & 0x3Fu);
        len = 2;
      }
      if (cp < '!' || cp > '~') {
        push_unique(findings, format_finding(s, "fmt.non_ascii", Severity::Error)
                                  .with_param("var", var_label(s.name))
                                  .with_param("location", s.location)
                                  .with_param("index", std::to_string(index))
                                  .with_param("code", std::to_string(cp)));
        break;
      }
      b += len;
    }

    if (!rel || !base_name) continue;
    const auto parsed = boost::urls::parse_uri(s.value);

    if (s.name == "ANTHROPIC_BASE_URL") {
      std::string path;
      if (parsed)
        path = std::string(parsed->encoded_path());
      else
        path = s.value.substr(0, s.value.find_first_of("?#"));
      while (!path.empty() && path.back() == '/') path.pop_back();
      if (text::ascii_lower(path).ends_with("/v1"))
        push_unique(findings, with_value_and_location(
                                  format_finding(s, "fmt.anthropic_base_has_v1", Severity::Error), s));
    }

    const auto host = profile::url_host(s.value);
    if (parsed && text::ascii_lower(parsed->scheme()) == "http" && host && !model::is_loopback_host(*host))
      push_unique(findings, with_value_and_location(format_finding(s, "fmt.not_https", Severity::Warn), s));

    const bool web = parsed && (text::ascii_lower(parsed->scheme()) == "http" ||
                                text::ascii_lower(parsed->scheme()) == "https");
    if (!parsed || !web || !host) {
      push_unique(findings,
                  with_value_and_location(format_finding(s, "fmt.base_not_in_profile", Severity::Warn), s));
    } else if (!profile::profile_matches_base(profile, s.value)) {
      push_unique(findings,
                  with_value_and_location(format_finding(s, "fmt.base_not_in_profile", Severity::Info), s));
    }

    if (profile::profile_matches_base(profile, s.value)) {
      const auto A = protocol_path(profile.anthropic_base);
      const auto O = protocol_path(profile.openai_base);
      const auto V = protocol_path(s.value);
      if (A && O && *A != *O) {
        std::optional<std::string> expected;
        if (s.tool == "claude-code" && V == O) expected = profile.anthropic_base;
        if (s.tool == "codex-cli" && V == A) expected = profile.openai_base;
        if (expected)
          push_unique(findings,
                      with_value_and_location(format_finding(s, "fmt.base_wrong_protocol", Severity::Warn), s)
                          .with_param("expected", *expected));
      }
    }
  }
}

void proxy_state_rules(const std::vector<own_endpoint::ProxyDefinition>& definitions,
                       const LocalProxyState& state, const own_endpoint::ToolEnv& env,
                       const ProviderProfile& profile,
                       const std::vector<own_endpoint::RelaySetting>& settings,
                       std::vector<Finding>& findings) {
  auto d4 = [](std::string code, Severity s) { return Finding::make(std::move(code), "D4", s); };
  std::vector<std::string> names;
  for (const auto& d : definitions)
    if (!proxy::is_no_proxy_name(d.name) && std::find(names.begin(), names.end(), d.name) == names.end())
      names.push_back(d.name);
  if (!names.empty())
    findings.push_back(d4("proxy.env_set", Severity::Info).with_param("vars", join(names, ", ")));

  if (env.system_proxy)
    findings.push_back(d4("proxy.system_set", Severity::Info)
                           .with_param("value", proxy::redact_proxy_url(*env.system_proxy)));

  std::vector<std::string> ports;
  for (auto p : kLocalProxyPorts)
    if (std::find(state.open_ports.begin(), state.open_ports.end(), p) != state.open_ports.end())
      ports.push_back(std::to_string(p));
  if (!ports.empty())
    findings.push_back(d4("proxy.local_port_open", Severity::Info).with_param("ports", join(ports, ", ")));

  const auto tun = proxy::tun_like_adapters(state.interfaces, env.os);
  if (!tun.empty())
    findings.push_back(d4("proxy.tun_adapter", Severity::Warn).with_param("adapters", join(tun, ", ")));

  if (!names.empty()) {
    std::string no_proxy;
    for (const auto& d : definitions)
      if (proxy::is_no_proxy_name(d.name)) {
        no_proxy = d.value;
        break;
      }
    std::vector<std::string> missing;
    for (const auto& h : profile::profile_hosts(profile))
      if (!proxy::no_proxy_covers(no_proxy, h)) missing.push_back(h);
    if (!missing.empty())
      findings.push_back(
          d4("proxy.no_proxy_missing", Severity::Info).with_param("hosts", join(missing, ", ")));
  }

  for (const auto& s : settings) {
    if (s.tool != "claude-code" || s.dynamic || base_style(s) != BaseStyle::Anthropic ||
        !profile::profile_matches_base(profile, s.value))
      continue;
    const auto [def, no] = tool_proxy_definitions(definitions, "claude-code", "", env.os == "windows");
    (void)no;
    if (def && !def->dynamic) {
      const auto sep = def->value.find("://");
      const std::string scheme =
          sep == std::string::npos ? std::string() : text::ascii_lower(def->value.substr(0, sep));
      if (sep != std::string::npos &&
          std::find(std::begin(kSocksSchemes), std::end(kSocksSchemes), scheme) != std::end(kSocksSchemes))
        findings.push_back(Finding::make("proxy.socks_unsupported", "D4", Severity::Error)
                               .with_tool("claude-code")
                               .with_param("var", def->name)
                               .with_param("location", def->location)
                               .with_param("proxy", proxy::redact_proxy_url(def->value)));
    }
    break;
  }
}

void codex_rules(const own_endpoint::ToolEnv& env, const std::vector<own_endpoint::RelaySetting>& settings,
                 const ProviderProfile& profile, std::vector<Finding>& findings) {
  auto d5 = [](std::string code, Severity s) {
    return Finding::make(std::move(code), "D5", s).with_tool("codex-cli");
  };
  const std::filesystem::path dir = own_endpoint::codex_home(env);

  if (const auto text = own_endpoint::read_small_text(dir / "config.toml")) {
    try {
      const toml::table root = toml::parse(*text);
      std::vector<std::string> keys;
      for (auto k : kCatalogKeys)
        if (root.contains(k)) keys.emplace_back(k);
      if (!keys.empty())
        findings.push_back(d5("codex.catalog_override", Severity::Warn).with_param("key", join(keys, ", ")));
    } catch (const toml::parse_error&) {
    }
  }

  const auto cache = dir / "models_cache.json";
  std::error_code ec;
  if (std::filesystem::is_regular_file(cache, ec)) {
    Finding f = d5("codex.models_cache_present", Severity::Info);
    const auto mtime = std::filesystem::last_write_time(cache, ec);
    if (!ec) {
      const auto when = std::chrono::file_clock::to_sys(mtime);
      const auto age =
          std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now() - when);
      f.with_param("age_minutes", std::to_string(age.count() < 0 ? 0 : age.count()));
    }
    if (const auto body = own_endpoint::read_text_file_limited(cache, 8 * 1024 * 1024)) {
      const auto doc = nlohmann::json::parse(*body, nullptr, false);
      if (doc.is_object()) {
        const auto it = doc.find("client_version");
        if (it != doc.end() && it->is_string()) {
          const auto& v = it->get_ref<const std::string&>();
          const bool ok = !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.' ||
                   c == '_';
          });
          if (ok) f.with_param("client_version", v);
        }
      }
    }
    findings.push_back(std::move(f));
  }

  const bool configured =
      std::any_of(settings.begin(), settings.end(), [&](const own_endpoint::RelaySetting& s) {
        return s.tool == "codex-cli" && s.kind == own_endpoint::SourceKind::CodexConfig &&
               is_base_url_name(s.name) && profile::profile_matches_base(profile, s.value);
      });
  std::vector<Finding> ignored;
  for (const auto& s : settings) {
    if (s.tool != "codex-cli" || s.name != "OPENAI_BASE_URL" || s.dynamic ||
        !profile::profile_matches_base(profile, s.value))
      continue;
    Finding f = d5("codex.base_env_ignored", Severity::Warn)
                    .with_param("var", "OPENAI_BASE_URL")
                    .with_param("location", s.location)
                    .with_param("configured", configured ? "true" : "false");
    if (!findings_contain(ignored, f)) ignored.push_back(std::move(f));
  }
  for (auto& f : ignored) findings.push_back(std::move(f));
}

}  // namespace tv4::relay_doctor::analyze
