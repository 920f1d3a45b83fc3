#include "server/relay_doctor.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>

#include "app_state/app_state.hpp"
#include "own_endpoint/tool_env.hpp"
#include "relay_doctor/scan.hpp"
#include "server/guard.hpp"
#include "server/replies.hpp"

namespace tv4::server {

std::expected<relay_doctor::RelayDoctorScanPayload, http::Response> extract_scan_payload(
    const http::Request& req) {
  static const JsonShape kShape = JsonShape::flat({"provider", "network", "lang"});
  auto body = extract_json(req, kShape);
  if (!body) return std::unexpected(std::move(body.error()));
  RecordReader r(*body, "struct RelayDoctorScanPayload");
  relay_doctor::RelayDoctorScanPayload p;
  if (auto provider = r.required_string("provider")) p.provider = std::move(*provider);
  if (r.ok() && body->is_object()) {
    if (const auto it = body->find("network"); it != body->end() && !it->is_null()) {
      if (it->is_boolean())
        p.network = it->get<bool>();
      else
        r.fail("network: invalid type: " + describe(*it) + ", expected a boolean");
    }
  }
  if (auto lang = r.optional_string("lang")) p.lang = std::move(*lang);
  if (!r.ok()) return std::unexpected(shape_refusal(*r.error()));
  return p;
}

http::Response relay_providers(const app_state::AppState& state, const http::Request& req) {
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    return http::Response::empty(status);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : relay_doctor::profile::load_provider_profiles())
    list.push_back(relay_doctor::profile::provider_summary(p));
  return json_reply_body(list);
}

http::Task<http::Response> relay_doctor_scan(app_state::AppState state, http::Request req) {
  auto payload = extract_scan_payload(req);
  if (!payload) co_return std::move(payload.error());
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return http::Response::empty(status);
  std::optional<relay_doctor::profile::ProviderProfile> preset;
  for (auto& p : relay_doctor::profile::load_provider_profiles())
    if (p.id == payload->provider) {
      preset = std::move(p);
      break;
    }
  if (!preset) co_return http::Response::empty(404);

  const bool real = own_endpoint::real_env_allowed(state.changes_allowed_default);
  own_endpoint::ToolEnv env;
  if (real) {
    bool failed = false;
    try {
      co_await http::run_blocking([&env] { env = own_endpoint::process_tool_environment(); });
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) co_return http::Response::empty(500);
  } else {
    env = own_endpoint::sandbox_tool_environment(state.data_dir / "relay-doctor-home");
  }
  auto ctx = relay_doctor::make_scan_context(std::move(env), std::move(*preset), payload->network, !real);
  const auto report = co_await relay_doctor::scan(std::move(ctx));
  co_return json_reply_body(relay_doctor::to_json(report));
}

}  // namespace tv4::server
