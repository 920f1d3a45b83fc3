#include "server/account.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app_state/app_state.hpp"
#include "cloud_client/account.hpp"
#include "seal/primitives.hpp"
#include "server/guard.hpp"
#include "server/replies.hpp"
#include "state/persistence.hpp"
#include "text/text.hpp"
#include "vault/vault.hpp"

namespace tv4::server {

namespace {

// The live summary, or none whenever the cloud cannot give one.
http::Task<std::optional<cloud_client::DesktopAccountSummary>> fetch_live_summary(app_state::AppState state) {
  std::optional<std::string> token;
  const std::filesystem::path vault_dir = state.data_dir;
  co_await http::run_blocking([&] { token = vault::load_secret(vault_dir, "desktop_session_token"); });
  if (!token || text::trim(*token).empty()) co_return std::nullopt;
  // The members go out in the order the cloud's contract lists them.
  nlohmann::ordered_json body;
  body["desktop_session_token"] = *token;
  body["device_id_hash"] = state.cloud.device_id_hash;
  body["client_nonce"] = seal::random_hex16();
  std::optional<std::string> text;
  try {
    text = body.dump();
  } catch (const nlohmann::json::exception&) {
    text.reset();  // a token that is not UTF-8 cannot be sent
  }
  if (!text) co_return std::nullopt;
  auto reply = co_await cloud_client::post_sealed_text(
      state.cloud, std::string(cloud_client::kDesktopAccountPath), std::move(*text), false);
  if (!reply || reply->status < 200 || reply->status > 299) co_return std::nullopt;
  auto summary = cloud_client::sync_account(state.cloud, reply->plaintext);
  if (!summary) co_return std::nullopt;
  co_return std::move(*summary);
}

// The answer's fields, then the state's own compact text as `state`.
std::string with_state(const nlohmann::ordered_json& head, const std::string& state_json) {
  std::string out = head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out.pop_back();
  return out + ",\"state\":" + state_json + "}";
}

std::string local_answer(const app_state::AppState& state) {
  return state.state->with([](const state::DesktopState& s) {
    const bool authenticated = s.account_email.has_value() || s.account_name.has_value();
    nlohmann::ordered_json j;
    j["authenticated"] = authenticated;
    j["cloud_synced"] = false;
    j["needs_relogin_for_live_usage"] = authenticated;
    j["transport_security"] = kLocalTransportSecurity;
    return with_state(j, s.serialize_compact());
  });
}

}  // namespace

http::Task<http::Response> account_summary(app_state::AppState state, http::Request req) {
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return http::Response::empty(status);
  const auto live = co_await fetch_live_summary(state);
  if (!live) co_return http::Response::with_type(200, "application/json", local_answer(state));
  std::string answer = state.state->with([&](state::DesktopState& s) {
    if (!live->user.email.empty()) s.account_email = live->user.email;
    if (!live->user.name.empty()) s.account_name = live->user.name;
    state::save_desktop_state_logged(s, state.state_path);
    nlohmann::ordered_json j;
    j["authenticated"] = true;
    j["cloud_synced"] = true;
    j["needs_relogin_for_live_usage"] = false;
    j["transport_security"] = live->transport_security;
    j["summary"] = live->to_json();
    return with_state(j, s.serialize_compact());
  });
  co_return http::Response::with_type(200, "application/json", std::move(answer));
}

}  // namespace tv4::server
