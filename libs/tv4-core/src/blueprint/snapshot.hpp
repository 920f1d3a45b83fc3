#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "config_editor/error.hpp"

namespace tv4::blueprint {

// Records a restore point of the files in one transaction: for every path
// whether it existed and, if so, its bytes and SHA-256. Returns the id,
// "snap_" and 32 hex digits of a random version-4 UUID.
std::expected<std::string, config_editor::ConfigEditorError> create_snapshot(
    const std::filesystem::path& db_path, std::string_view app_id,
    const std::vector<std::filesystem::path>& paths);

// A new restore-point id.
std::string new_snapshot_id();

}  // namespace tv4::blueprint
