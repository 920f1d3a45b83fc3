#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "state/desktop_state.hpp"

namespace tv4::pc_ops {

// One provider profile found in CC Switch or Magpie. It holds the user's
// key: it is counted, never stored, logged or shown.
struct ImportedProvider {
  std::string source;  // "cc-switch" or "magpie"
  std::string id;
  std::string app_type;
  std::string name;
  std::optional<std::string> base_url;
  std::optional<std::string> key;
  nlohmann::json settings;
};

struct LegacyMigrationOutcome {
  std::string snapshot_id;
  std::string fingerprint;
  std::string summary;
  std::vector<ImportedProvider> imported;
  std::vector<std::string> healed_files;
  std::vector<std::string> left_files;
  std::vector<std::uint16_t> dead_ports;
  std::vector<std::uint16_t> left_ports;
};

using LegacyMigrationResult = std::expected<LegacyMigrationOutcome, std::string>;

// Finds the CC Switch and Magpie profiles under the engine's base
// directories, takes a restore point, repoints tool configurations that use
// a stopped legacy router port on a loopback host at the local gateway and
// writes legacy_migration.json. The caller holds the core lock. Blocking.
LegacyMigrationResult run_legacy_migration(app_state::CoreContext& core);

// The profiles alone (the first half of the run); nothing is written.
std::vector<ImportedProvider> find_legacy_providers(const std::vector<std::filesystem::path>& base_dirs);

// Every occurrence of http(s)://{127.0.0.1,localhost,[::1]}:<port> that is
// not followed by a further digit, replaced by `replacement`.
std::string heal_dead_ports(std::string_view text, const std::vector<std::uint16_t>& ports,
                            std::string_view replacement);

// The restore point, newest first, and legacy_migrated once something was healed.
void record_legacy_migration(state::DesktopState& state, const std::string& snapshot_id,
                             const std::string& fingerprint, const std::string& summary, std::size_t healed);

// The run's title in Chinese, English or Russian (by the request language).
std::string legacy_migration_title(std::string_view lang, const LegacyMigrationResult& result);

}  // namespace tv4::pc_ops
