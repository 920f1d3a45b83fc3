/*
 * Builds the desktop state at start-up, from the state file or from a seed. Loading repairs the
 * relay endpoint first, derives missing bases from it, refreshes the partner relay, and only then
 * infers the first run and rebuilds the doctor rows, since each step reads what earlier ones
 * wrote.
 */
#include "relay_doctor/startup_state.hpp"

#include <optional>
#include <string>

#include "relay_doctor/doctor_scan.hpp"
#include "relay_doctor/profile.hpp"
#include "relay_doctor/relay_url.hpp"
#include "state/data_dir.hpp"
#include "state/seed.hpp"
#include "vault/vault.hpp"

namespace tv4::relay_doctor {

namespace fs = std::filesystem;

state::DesktopState seed_desktop_state() {
  state::DesktopState s = state::seed_record();
  run_doctor_scan_default(s, std::nullopt);
  return s;
}

state::LoadedState load_desktop_state(const fs::path& path) {
  state::ReadState read = state::read_desktop_state(path);
  state::LoadedState out;
  out.existed = read.existed;
  const fs::path vault_dir = state::vault_dir_for(path);
  const fs::path dir = state::state_file_dir(path);
  if (!read.state) {
    // The seed was scanned without a directory, so its rows are rebuilt with the real one. Nothing
    // is written to disk on this path.
    out.state = seed_desktop_state();
    run_doctor_scan_default(out.state, dir);
    return out;
  }
  state::DesktopState& s = *read.state;

  // Kept to tell whether cleaning changed the endpoint; that comparison alone decides the first
  // save.
  const std::optional<std::string> endpoint_as_read = s.byok_endpoint;
  if (s.byok_endpoint) {
    auto url = parse_relay_url(*s.byok_endpoint);
    // An endpoint that does not parse is cleared, which also skips the derivation below.
    s.byok_endpoint = url ? std::optional<std::string>(*url) : std::nullopt;
  }
  if (s.byok_configured && (!s.byok_anthropic_base || !s.byok_openai_base) && s.byok_endpoint) {
    if (auto bases = normalize_byok_endpoints(*s.byok_endpoint)) {
      s.byok_anthropic_base = bases->anthropic_base;
      s.byok_openai_base = bases->openai_base;
    }
  }
  profile::refresh_partner_relay(s);
  if (s.byok_endpoint != endpoint_as_read) state::save_desktop_state_logged(s, path);

  if (!read.has_first_run_key) {
    // Any one of these traces counts as earlier use.
    const bool used_before = vault::load_secret(vault_dir, "byok_api_key").has_value() ||
                             profile::byok_base_pair(s).has_value() ||
                             vault::load_secret(vault_dir, "desktop_session_token").has_value();
    if (used_before) {
      s.first_run_done = true;
      state::save_desktop_state_logged(s, path);
    }
  }

  run_doctor_scan_default(s, dir);
  out.state = std::move(s);
  return out;
}

}  // namespace tv4::relay_doctor
