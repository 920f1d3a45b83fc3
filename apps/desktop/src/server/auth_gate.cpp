/*
 * Lets a feature run or refuses it by the cheapest test first: the login_required flag, then the
 * token in memory, and the vault only when memory holds none or a blank one.
 */
#include "server/auth_gate.hpp"

#include "app_state/app_state.hpp"
#include "telemetry/handle.hpp"
#include "telemetry/telemetry.hpp"
#include "text/text.hpp"
#include "vault/vault.hpp"

namespace tv4::server {

namespace {

bool holds_session_token(const app_state::AppState& state) {
  const auto in_memory = state.cloud.desktop_session_token->get();
  if (in_memory && !text::is_blank(*in_memory)) return true;
  const auto stored = vault::load_secret(state.data_dir, "desktop_session_token");
  return stored && !text::is_blank(*stored);
}

}  // namespace

bool auth_gate(const app_state::AppState& state, std::string_view feature, std::string_view lang) {
  if (!state.login_required || holds_session_token(state)) return true;
  // The telemetry handle may be absent; the refusal then stands unrecorded.
  if (state.telemetry)
    telemetry::track_event(*state.telemetry, "auth_gate_hit", feature, "blocked_login", lang);
  return false;
}

}  // namespace tv4::server
