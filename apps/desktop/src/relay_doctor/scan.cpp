/*
 * Runs one diagnosis of the relay setup and turns it into a report. The scan coroutine first
 * applies rules to the collected settings, then looks for local proxies, then probes each chosen
 * endpoint over the routes worked out for it. Blocking work goes through blocking_job, which drops
 * its result into a shared Inbox, and wait_all suspends the scan until enough jobs have finished
 * or the deadline passes. Both waits share the one deadline, so slow proxy detection leaves less
 * time for probing. Findings pile up in one vector that finalize_report consumes at the end.
 */
#include "relay_doctor/scan.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <exception>
#include <memory>
#include <mutex>

#include "own_endpoint/relay_settings.hpp"
#include "relay_doctor/analyze.hpp"
#include "text/text.hpp"

namespace tv4::relay_doctor {

namespace {

// Order is preference: probe_routes takes the first entry that is open, whatever order the open
// ports were found in.
constexpr std::uint16_t kFallbackPorts[] = {7890, 7897, 10809, 20172};

// Results of blocking jobs, handed over under a lock; the scan waits on the
// signal and stops waiting at its deadline.
template <class T>
struct Inbox {
  // Guards items and finished, which the jobs change and the scan reads.
  std::mutex mutex;
  std::vector<T> items;
  std::size_t finished = 0;  // delivered or failed
  std::shared_ptr<http::Signal> signal = http::Signal::make();
};

// Both parameters are taken by value so that the coroutine frame owns them: the job is spawned
// detached and may still run after the scan has returned. The shared_ptr keeps the inbox alive for
// such a late delivery.
template <class T>
http::Task<void> blocking_job(std::shared_ptr<Inbox<T>> inbox, std::function<T()> work) {
  std::optional<T> value;
  try {
    co_await http::run_blocking([&] { value = work(); });
  } catch (const std::exception&) {
    // A job that throws delivers no item but is still counted below. Without that count, one
    // failure would hold the waiter until the deadline.
    value.reset();
  }
  {
    std::lock_guard lock(inbox->mutex);
    if (value) inbox->items.push_back(std::move(*value));
    ++inbox->finished;
  }
  // Notified after the lock is released, so a woken waiter does not run into a mutex this job
  // still holds.
  inbox->signal->notify();
}

// True means that count jobs have finished, not that they succeeded, so callers must still cope
// with missing items. The count is tested before the clock, so work that is complete by the
// deadline is accepted even if the waiter wakes late.
template <class T>
http::Task<bool> wait_all(std::shared_ptr<Inbox<T>> inbox, std::size_t count,
                          http::Clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(inbox->mutex);
      if (inbox->finished >= count) co_return true;
    }
    if (http::Clock::now() >= deadline) co_return false;
    (void)co_await inbox->signal->wait_until(deadline);
  }
}

// A time point in the future gives 0; a plain cast of the negative count would wrap to a huge
// unsigned number.
std::uint64_t ms_since(http::Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(http::Clock::now() - t).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

ScanContext make_scan_context(own_endpoint::ToolEnv env, profile::ProviderProfile profile, bool network,
                              bool sandbox) {
  ScanContext ctx;
  ctx.env = std::move(env);
  ctx.profile = std::move(profile);
  ctx.network = network;
  if (sandbox) {
    ctx.port_test = no_port_open;
    ctx.given_interfaces = std::vector<std::string>{};
  }
  ctx.started = http::Clock::now();
  ctx.deadline = ctx.started + std::chrono::seconds(30);
  return ctx;
}

std::vector<ProbeTarget> probe_targets(const std::vector<own_endpoint::RelaySetting>& relevant,
                                       const profile::ProviderProfile& profile) {
  std::vector<ProbeTarget> targets;
  for (const auto& s : relevant) {
    const auto style = analyze::base_style(s);
    // Only a fixed base address that belongs to the chosen provider can be probed; a dynamic value
    // is not usable as a URL here.
    if (s.dynamic || style == analyze::BaseStyle::None || !profile::profile_matches_base(profile, s.value))
      continue;
    // Picks the tool's strongest key: by key_rank for claude-code, otherwise by the lowest kind
    // among keys of the same provider. The strict comparison keeps the earlier setting on a tie.
    const own_endpoint::RelaySetting* key = nullptr;
    for (const auto& k : relevant) {
      if (!analyze::is_tool_key(s.tool, k)) continue;
      if (s.tool == "claude-code") {
        if (!key || analyze::key_rank(k) < analyze::key_rank(*key)) key = &k;
      } else if (k.provider == s.provider) {
        if (!key || static_cast<int>(k.kind) < static_cast<int>(key->kind)) key = &k;
      }
    }
    ProbeTarget t;
    t.base = s.value;
    t.tool = s.tool;
    // If the strongest key is dynamic, the target goes without a key; a weaker fixed key is not
    // put in its place.
    if (key && !key->dynamic) {
      t.key = key->value;
      t.key_source = key->name;
    }
    t.openai_style = style == analyze::BaseStyle::Openai;
    // The key is not part of the comparison, so of two settings with the same tool, base and style
    // the first one's key is used.
    const bool seen = std::any_of(targets.begin(), targets.end(), [&](const ProbeTarget& o) {
      return o.tool == t.tool && o.base == t.base && o.openai_style == t.openai_style;
    });
    if (!seen) targets.push_back(std::move(t));
  }
  // With nothing configured for this provider, its own Anthropic base is probed without tool or
  // key, so the result is never empty.
  if (targets.empty())
    targets.push_back(ProbeTarget{profile.anthropic_base, std::nullopt, std::nullopt, std::nullopt, false});
  return targets;
}

ProbeRoutes probe_routes(const ProbeTarget& target,
                         const std::vector<own_endpoint::ProxyDefinition>& definitions,
                         const own_endpoint::ToolEnv& env, const LocalProxyState& state) {
  ProbeRoutes routes;
  // The two routes exclude each other. A definition found for the tool can only yield own_proxy,
  // and fallback_proxy is considered only when there is none. A definition that is dynamic, not an
  // HTTP proxy or covered by the no-proxy list therefore leaves both empty.
  const auto [def, no] = analyze::tool_proxy_definitions(definitions, target.tool.value_or(""), target.base,
                                                         env.os == "windows");
  if (def && !def->dynamic && proxy::is_http_proxy_url(def->value)) {
    bool covered = false;
    if (no) {
      const auto host = profile::url_host(target.base);
      covered = host && proxy::no_proxy_covers(no->value, *host);
    }
    if (!covered) routes.own_proxy = def->value;
  }
  if (!def) {
    if (env.system_proxy) {
      std::string value;
      // An equals sign marks the per-scheme form, where the https entry wins over the http one.
      // Without it the whole trimmed text is a single proxy address.
      if (env.system_proxy->find('=') != std::string::npos) {
        const auto entries = proxy::system_proxy_entries(*env.system_proxy);
        value = proxy::entry_for_scheme(entries, "https")
                    .value_or(proxy::entry_for_scheme(entries, "http").value_or(""));
      } else {
        value = std::string(text::trim(*env.system_proxy));
      }
      if (!value.empty()) {
        if (value.find("://") != std::string::npos) {
          if (proxy::is_http_proxy_url(value)) routes.fallback_proxy = value;
        } else {
          routes.fallback_proxy = "http://" + value;
        }
      }
    }
    if (!routes.fallback_proxy) {
      for (auto port : kFallbackPorts)
        if (std::find(state.open_ports.begin(), state.open_ports.end(), port) != state.open_ports.end()) {
          routes.fallback_proxy = "http://127.0.0.1:" + std::to_string(port);
          break;
        }
    }
  }
  return routes;
}

http::Task<RelayDoctorReport> scan(ScanContext ctx) {
  std::vector<Finding> findings;
  const auto collected = own_endpoint::collect_relay_settings(ctx.env);
  const auto& settings = collected.settings;
  const auto relevant = analyze::relevant_settings(settings, ctx.profile);
  for (auto tool : analyze::kTools) analyze::credential_rules(tool, relevant, ctx.profile, ctx.env, findings);
  analyze::format_rules(settings, analyze::relevance_mask(settings, ctx.profile), ctx.profile, findings);
  for (const auto& note : collected.shell_notes)
    findings.push_back(Finding::make(note.code, "D6", Severity::Error)
                           .with_param("location", note.location)
                           .with_param("line", std::to_string(note.line)));

  LocalProxyState state;
  {
    auto inbox = std::make_shared<Inbox<LocalProxyState>>();
    // Copied out of ctx because the job may outlive this coroutine and its context.
    auto given = ctx.given_interfaces;
    auto port_test = ctx.port_test;
    http::spawn(blocking_job<LocalProxyState>(
        inbox, [given, port_test] { return detect_local_proxies(given, port_test); }));
    // On a timeout or a failed detection the state stays default-constructed and the scan carries
    // on with it.
    if (co_await wait_all(inbox, 1, ctx.deadline)) {
      std::lock_guard lock(inbox->mutex);
      if (!inbox->items.empty()) state = std::move(inbox->items.front());
    }
  }

  const auto definitions = own_endpoint::collect_relay_settings(ctx.env).proxy_definitions;
  analyze::proxy_state_rules(definitions, state, ctx.env, ctx.profile, settings, findings);
  analyze::codex_rules(ctx.env, settings, ctx.profile, findings);

  if (ctx.network) {
    const auto targets = probe_targets(relevant, ctx.profile);
    std::vector<ProbeRoutes> routes;
    for (const auto& t : targets) routes.push_back(probe_routes(t, definitions, ctx.env, state));

    auto inbox = std::make_shared<Inbox<RouteProbeResult>>();
    std::size_t tasks = 0;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // Everything is captured by value, as a probe still running at the deadline must not refer
      // to the scan's locals. The index i travels with the job because results arrive in any
      // order.
      auto job = [target = targets[i], profile = ctx.profile, fallback = routes[i].fallback_proxy,
                  timeout = ctx.probe_timeout, i, resolver = ctx.resolver] {
        return probe_task(target, profile, std::nullopt, fallback, timeout, i, resolver);
      };
      http::spawn(blocking_job<RouteProbeResult>(inbox, job));
      ++tasks;
      // A target with its own proxy gets a second job, so two targets of which one has a proxy
      // make three tasks.
      if (routes[i].own_proxy) {
        auto proxied = [target = targets[i], profile = ctx.profile, own = routes[i].own_proxy,
                        timeout = ctx.probe_timeout, i, resolver = ctx.resolver] {
          return probe_task(target, profile, own, std::nullopt, timeout, i, resolver);
        };
        http::spawn(blocking_job<RouteProbeResult>(inbox, proxied));
        ++tasks;
      }
    }

    // One unfinished probe is enough to discard all probe results: a single finding then names
    // every distinct URL, with the time counted from the start of the scan.
    if (!co_await wait_all(inbox, tasks, ctx.deadline)) {
      std::vector<std::string> urls;
      for (const auto& t : targets) {
        auto u = model::probe_display_url(t);
        if (std::find(urls.begin(), urls.end(), u) == urls.end()) urls.push_back(std::move(u));
      }
      std::string joined;
      for (std::size_t i = 0; i < urls.size(); ++i) joined += (i ? ", " : "") + urls[i];
      findings.push_back(Finding::make("net.timeout", "D3", Severity::Error)
                             .with_param("url", joined)
                             .with_param("status", "")
                             .with_param("elapsed_ms", std::to_string(ms_since(ctx.started))));
    } else {
      // One slot per target and route. A slot stays empty when its job failed, and the loop below
      // tests for that.
      std::vector<std::optional<ProbeOutcome>> direct(targets.size()), fallback(targets.size()),
          proxied(targets.size());
      {
        std::lock_guard lock(inbox->mutex);
        for (auto& r : inbox->items) {
          if (r.index >= targets.size()) continue;
          if (r.first_direct) {
            direct[r.index] = r.first;
            fallback[r.index] = r.fallback;
          } else {
            proxied[r.index] = r.first;
          }
        }
      }
      for (std::size_t i = 0; i < targets.size(); ++i) {
        // Without a direct result there is nothing to compare with, so the target adds no finding
        // even if its proxied probe succeeded.
        if (!direct[i]) continue;
        const auto& target = targets[i];
        const auto& own = routes[i].own_proxy;
        if (!own || !proxied[i]) {
          findings.push_back(model::probe_finding(target, *direct[i]));
        } else {
          // Findings carry just the redacted form of a proxy URL, never the raw one.
          const std::string shown = proxy::redact_proxy_url(*own);
          findings.push_back(model::probe_finding(target, *proxied[i])
                                 .with_param("route", "proxy")
                                 .with_param("proxy", shown)
                                 .with_param("direct", std::string(direct[i]->code)));
          // The proxy is blamed only if the direct route reached the endpoint and the proxied one
          // did not; when both fail, the probe finding above is all that is reported.
          if (code_reached(direct[i]->code) && !code_reached(proxied[i]->code)) {
            Finding f = Finding::make("proxy.breaks_endpoint", "D4", Severity::Error)
                            .with_param("proxy", shown)
                            .with_param("direct", std::string(direct[i]->code))
                            .with_param("proxied", std::string(proxied[i]->code));
            if (target.tool) f.tool = *target.tool;
            findings.push_back(std::move(f));
          }
        }
        // Reported when the tool has no proxy definition yet the endpoint was reached through the
        // fallback proxy.
        if (routes[i].fallback_proxy && fallback[i] && code_reached(fallback[i]->code)) {
          Finding f = Finding::make("proxy.not_used", "D4", Severity::Warn)
                          .with_param("proxy", proxy::redact_proxy_url(*routes[i].fallback_proxy))
                          .with_param("url", model::probe_display_url(target));
          if (target.tool) f.tool = *target.tool;
          findings.push_back(std::move(f));
        }
      }
    }
  }

  co_return finalize_report(ctx.profile, ctx.env, std::move(findings));
}

}  // namespace tv4::relay_doctor
