#pragma once
// edit_config: a lossless edit of an allow-listed key of a known tool's
// configuration, worked out when the card is made and applied after approval.

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent_tools/prepare.hpp"

namespace tv4::edit {

// After approval, on the blocking pool: checks the file is still what the card
// showed, writes a restore point to `snapshots_db`, then replaces the file.
// The value is {"kind":"edit_applied", "path", "undo_id", "reversible"}; the
// error is an agent tool error value.
std::expected<nlohmann::json, nlohmann::json> apply_edit_config_task(
    const PreparedEdit& edit, const std::filesystem::path& snapshots_db);

}  // namespace tv4::edit
