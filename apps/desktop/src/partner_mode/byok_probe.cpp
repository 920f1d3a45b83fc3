#include "partner_mode/byok_probe.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>
#include <mutex>

#include "relay_doctor/probe.hpp"

namespace tv4::partner_mode {

namespace {

// The hand-over between a probe's own task and the side that waits for it.
struct ProbeBox {
  std::mutex mutex;
  bool done = false;
  std::optional<ProbeOutcome> outcome;
  std::shared_ptr<http::Signal> signal = http::Signal::make();
};

http::Task<void> probe_job(std::shared_ptr<ProbeBox> box, ProbeTarget target, ProviderProfile profile,
                           std::shared_ptr<const relay_doctor::RelayProbeFn> probe) {
  std::optional<ProbeOutcome> out;
  try {
    co_await http::run_blocking([&] { out = (*probe)(target, profile); });
  } catch (const std::exception&) {
    out.reset();
  }
  {
    std::lock_guard lock(box->mutex);
    box->outcome = out;
    box->done = true;
  }
  box->signal->notify();
}

struct Started {
  std::shared_ptr<ProbeBox> box;
  http::Clock::time_point start;
  bool with_key = false;
};

Started start_probe(const ProbeTarget& target, const ProviderProfile& profile,
                    const std::shared_ptr<const relay_doctor::RelayProbeFn>& probe) {
  Started s{std::make_shared<ProbeBox>(), http::Clock::now(), target.key.has_value()};
  http::spawn(probe_job(s.box, target, profile, probe));
  return s;
}

http::Task<ProbeOutcome> await_probe(Started s, std::chrono::milliseconds limit) {
  const auto deadline = s.start + limit;
  bool done = false;
  std::optional<ProbeOutcome> outcome;
  for (;;) {
    {
      std::lock_guard lock(s.box->mutex);
      done = s.box->done;
      outcome = s.box->outcome;
    }
    if (done || http::Clock::now() >= deadline) break;
    (void)co_await s.box->signal->wait_until(deadline);
  }
  if (done && outcome) co_return *outcome;
  // A blocking probe cannot be stopped from here; it ends under its own
  // time-out and its outcome is dropped.
  ProbeOutcome out;
  out.code = done ? "net.connect_failed" : "net.timeout";
  const auto spent =
      std::chrono::duration_cast<std::chrono::milliseconds>(http::Clock::now() - s.start).count();
  out.elapsed_ms = spent < 0 ? 0 : static_cast<std::uint64_t>(spent);
  out.sent_key = s.with_key;
  co_return out;
}

}  // namespace

nlohmann::ordered_json ByokProbeReport::to_json() const {
  nlohmann::ordered_json out;
  out["anthropic"] = relay_doctor::model::probe_result(anthropic_target, anthropic);
  out["openai"] = relay_doctor::model::probe_result(openai_target, openai);
  return out;
}

ProviderProfile byok_probe_profile(const std::string& anthropic_base, const std::string& openai_base) {
  ProviderProfile p;
  p.id = "byok";
  p.name = relay_doctor::profile::http_url_host(anthropic_base).value_or("");
  p.anthropic_base = anthropic_base;
  p.openai_base = openai_base;
  auto preset = relay_doctor::profile::find_profile_by_base(anthropic_base);
  if (!preset) preset = relay_doctor::profile::find_profile_by_base(openai_base);
  if (preset) {
    p.docs_url = preset->docs_url;
    p.support_url = preset->support_url;
  }
  return p;
}

http::Task<ProbeOutcome> probe_with_timeout(std::chrono::milliseconds limit, ProbeTarget target,
                                            ProviderProfile profile,
                                            std::shared_ptr<const relay_doctor::RelayProbeFn> probe) {
  Started s = start_probe(target, profile, probe);
  co_return co_await await_probe(std::move(s), limit);
}

http::Task<ByokProbeReport> probe_byok_relay(std::chrono::milliseconds limit, std::string anthropic_base,
                                             std::string openai_base, std::string key,
                                             std::shared_ptr<const relay_doctor::RelayProbeFn> probe) {
  const ProviderProfile profile = byok_probe_profile(anthropic_base, openai_base);
  ByokProbeReport report;
  report.anthropic_target =
      relay_doctor::model::new_probe_target(key, profile, anthropic_base, false, "ANTHROPIC_AUTH_TOKEN");
  report.openai_target =
      relay_doctor::model::new_probe_target(key, profile, openai_base, true, "OPENAI_API_KEY");
  // Both start before either is awaited, so the two run at the same time.
  Started a = start_probe(report.anthropic_target, profile, probe);
  Started o = start_probe(report.openai_target, profile, probe);
  report.anthropic = co_await await_probe(std::move(a), limit);
  report.openai = co_await await_probe(std::move(o), limit);
  co_return report;
}

bool is_https_or_loopback(const ProviderProfile& profile, std::string_view url,
                          const std::optional<std::string>& proxy) {
  return relay_doctor::probe::key_release_allowed(url, profile, proxy.has_value());
}

bool is_loopback_host(std::string_view host) { return relay_doctor::model::is_loopback_host(host); }

}  // namespace tv4::partner_mode
