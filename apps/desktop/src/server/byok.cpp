/*
 * Saves, removes and probes an API key together with its two relay base URLs. A save parses the
 * payload, checks the request, works out both bases and rejects mixed hosts before it writes
 * anything; it then updates the vault, the in-memory key, the desktop state and the gateway, and
 * probes the relay last. A removal clears the same places in the same order. The gateway sync is
 * handed the in-memory key, so that key must be set or cleared before the sync runs.
 */
#include "server/byok.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <nlohmann/json.hpp>

#include "partner_mode/byok_probe.hpp"
#include "relay_doctor/profile.hpp"
#include "relay_doctor/relay_url.hpp"
#include "server/gateway_sync.hpp"
#include "server/guard.hpp"
#include "server/replies.hpp"
#include "state/persistence.hpp"
#include "text/text.hpp"
#include "vault/vault.hpp"

namespace tv4::server {

namespace {

constexpr std::string_view kKeySlot = "byok_api_key";

// Absent and whitespace-only values both come back as nullopt, so callers test presence once and
// get trimmed text.
std::optional<std::string> given(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view t = text::trim(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// {"ok": true, "probe": ..., then every key of the state's compact form}.
http::Response byok_reply(const nlohmann::ordered_json& probe, const state::DesktopState& s) {
  nlohmann::ordered_json out;
  out["ok"] = true;
  out["probe"] = probe;
  const auto fields = nlohmann::ordered_json::parse(s.serialize_compact());
  // ordered_json keeps insertion order, so "ok" and "probe" lead the reply; a state key of either
  // name would overwrite the value in place.
  for (const auto& [k, v] : fields.items()) out[k] = v;
  return json_reply_body(out);
}

http::Response plain(unsigned status, std::string_view body) {
  return http::Response::text(status, std::string(body));
}

}  // namespace

std::expected<ByokPayload, http::Response> extract_byok_payload(const http::Request& req) {
  static const JsonShape kShape = JsonShape::flat({"endpoint", "anthropic_base", "openai_base", "api_key"});
  auto body = extract_json(req, kShape);
  if (!body) return std::unexpected(std::move(body.error()));
  RecordReader r(*body, "struct ByokPayload");
  ByokPayload p;
  p.endpoint = r.optional_string("endpoint");
  p.anthropic_base = r.optional_string("anthropic_base");
  p.openai_base = r.optional_string("openai_base");
  if (auto key = r.required_string("api_key")) p.api_key = std::move(*key);
  // Reading goes on past a bad field and the reader keeps the error, hence one check after the
  // last read. A blank api_key passes here and is turned away by save_byok.
  if (!r.ok()) return std::unexpected(shape_refusal(*r.error()));
  return p;
}

// A base that was given is normalised by itself; a missing one is derived from the endpoint if
// present, else from the other base. With endpoint E and anthropic_base A, the pair is A
// normalised and the OpenAI-style base derived from E. With both bases given, the endpoint plays
// no part.
std::expected<std::pair<std::string, std::string>, std::string> byok_base_pair_of(const ByokPayload& p) {
  const auto e = given(p.endpoint);
  const auto a = given(p.anthropic_base);
  const auto o = given(p.openai_base);
  if (!e && !a && !o) return std::unexpected(std::string("byok.endpoint_required"));
  std::optional<relay_doctor::ByokBases> derived;
  // derived stays empty only when both bases were given, so the else branches below can
  // dereference it without a test.
  if (!(a && o)) {
    // The one URL the missing base is derived from.
    const std::string& from = e ? *e : (a ? *a : *o);
    auto d = relay_doctor::normalize_byok_endpoints(from);
    if (!d) return std::unexpected(d.error());
    derived = std::move(*d);
  }
  std::string anthropic, openai;
  if (a) {
    auto n = relay_doctor::normalize_relay_url(*a);
    if (!n) return std::unexpected(n.error());
    anthropic = std::move(*n);
  } else {
    anthropic = derived->anthropic_base;
  }
  if (o) {
    auto n = relay_doctor::normalize_relay_base(*o);
    if (!n) return std::unexpected(n.error());
    openai = std::move(*n);
  } else {
    openai = derived->openai_base;
  }
  return std::pair{std::move(anthropic), std::move(openai)};
}

std::expected<std::string, std::string> byok_endpoint_text(std::string_view text) {
  return relay_doctor::parse_relay_url(text::trim(text));
}

http::Task<http::Response> save_byok(app_state::AppState state, http::Request req) {
  auto payload = extract_byok_payload(req);
  if (!payload) co_return std::move(payload.error());
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return unauthorized(status);
  const std::string key(text::trim(payload->api_key));
  if (key.empty()) co_return plain(400, "byok.key_required");
  auto pair = byok_base_pair_of(*payload);
  if (!pair) co_return plain(400, pair.error());
  if (relay_doctor::profile::bases_mixed(pair->first, pair->second)) {
    nlohmann::ordered_json body;
    body["code"] = "byok.mixed_hosts";
    co_return http::status_json_reply(400, body);
  }

  std::expected<void, std::string> stored;
  // The vault write may block, so it runs off the coroutine. Awaiting it keeps the frame, and the
  // locals captured by reference, alive until it ends. On failure the reply leaves before the
  // in-memory key or the state changes.
  co_await http::run_blocking([&] { stored = vault::store_secret(state.data_dir, kKeySlot, key); });
  if (!stored) co_return plain(500, "failed to persist byok_api_key in credential vault: " + stored.error());
  state.byok_key->set(key);

  const auto endpoint = given(payload->endpoint);
  co_await http::run_blocking([&] {
    state.state->with([&](state::DesktopState& s) {
      // The OpenAI-style base is the fallback; a given endpoint that parses replaces it below. If
      // both bases came with an unparsable endpoint, the save still succeeds and the fallback
      // stays.
      s.byok_endpoint = pair->second;
      s.byok_anthropic_base = pair->first;
      s.byok_openai_base = pair->second;
      s.byok_configured = true;
      relay_doctor::profile::refresh_installed_api_sources(s);
      if (endpoint) {
        if (auto text = byok_endpoint_text(*endpoint)) s.byok_endpoint = std::move(*text);
      }
      // Saving and syncing inside the callback makes the file and the gateway reflect the very
      // state just edited.
      state::save_desktop_state_logged(s, state.state_path);
      sync_gateway_byok_upstream(*state.gateway_state, *state.byok_key, s);
    });
  });

  // The probe only informs the reply: a bad report does not undo the save.
  const partner_mode::ByokProbeReport report = co_await partner_mode::probe_byok_relay(
      state.byok_probe_limit, pair->first, pair->second, key, state.relay_probe);
  const state::DesktopState snapshot = state.state->get();
  co_return byok_reply(report.to_json(), snapshot);
}

http::Task<http::Response> delete_byok(app_state::AppState state, http::Request req) {
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return unauthorized(status);
  co_await http::run_blocking([&] { vault::delete_secret(state.data_dir, kKeySlot); });
  state.byok_key->set(std::nullopt);
  state::DesktopState snapshot;
  co_await http::run_blocking([&] {
    snapshot = state.state->with([&](state::DesktopState& s) {
      s.byok_endpoint.reset();
      s.byok_anthropic_base.reset();
      s.byok_openai_base.reset();
      s.byok_configured = false;
      // Apps that drew on this key become unbound with source "none"; those with another source
      // keep their binding.
      for (auto& [id, record] : s.installed_apps) {
        if (record.api_source == "byok") {
          record.api_bound = false;
          record.api_source = "none";
        }
      }
      relay_doctor::profile::refresh_partner_relay(s);
      state::save_desktop_state_logged(s, state.state_path);
      sync_gateway_byok_upstream(*state.gateway_state, *state.byok_key, s);
      // The copy is taken inside the callback, so the reply shows the state exactly as this
      // removal left it.
      return s;
    });
  });
  co_return byok_reply(nullptr, snapshot);
}

http::Task<http::Response> probe_byok(app_state::AppState state, http::Request req) {
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return unauthorized(status);
  // Copies the bases out first, so the probe is awaited outside the state callback. It tests what
  // is stored; the request body is not read.
  const auto pair = state.state->with(
      [](const state::DesktopState& s) { return relay_doctor::profile::byok_base_pair(s); });
  const std::optional<std::string> key = state.byok_key->get();
  if (!pair || !key || text::trim(*key).empty()) co_return plain(400, "byok.not_configured");
  const partner_mode::ByokProbeReport report = co_await partner_mode::probe_byok_relay(
      state.byok_probe_limit, pair->first, pair->second, *key, state.relay_probe);
  nlohmann::ordered_json out;
  out["ok"] = true;
  out["probe"] = report.to_json();
  co_return json_reply_body(out);
}

}  // namespace tv4::server
