#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app_state/app_state.hpp"

namespace tv4::main {

struct AppStateInputs {
  std::filesystem::path data_dir;
  std::uint16_t ui_port = 0;
  std::uint16_t gateway_port = 0;
  std::string local_gateway_token;
  std::optional<snapshot_store::SnapshotStore> snapshot_store;
  state::DesktopState desktop_state;
  cloud_client::CloudClient cloud;
  std::optional<std::string> byok_key;
};

// Builds the record with the start-up values: a new session token, the state
// file under D/config, telemetry switched as the state says, empty slots and
// counters at 0.
app_state::AppState make_app_state(AppStateInputs inputs);

}  // namespace tv4::main
