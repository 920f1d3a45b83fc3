#pragma once
// edit_config: a lossless edit of an allow-listed key of a known tool's
// configuration, worked out when the card is made and applied after approval.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/prepare/prepare.hpp"

namespace tv4::agent::tools::edit {

// On a blocking thread: checks the arguments against the contract's edit
// table and the path policy, reads the file and works the change out on a
// private copy. Nothing is written; the error is an agent tool error value.
std::expected<prepare::PreparedEdit, nlohmann::json> prepare_edit_config(
    const nlohmann::json& input, const agent::prepare::PathPolicy& policy, const own_endpoint::ToolEnv& env);

// After approval, on the blocking pool: checks the file is still what the card
// showed, writes a restore point to `snapshots_db`, then replaces the file.
// The value is {"kind":"edit_applied", "path", "undo_id", "reversible"}; the
// error is an agent tool error value.
std::expected<nlohmann::json, nlohmann::json> apply_edit_config_task(
    const prepare::PreparedEdit& edit, const std::filesystem::path& snapshots_db);

// The write guard of both steps: refuses a file without write bits, one that
// is a link or cannot be opened for writing, and one with other names.
std::expected<void, nlohmann::json> open_for_write_checked(const std::string& path, mode_t st_mode);

// "<device>:<inode>" of the path, links followed; none when unreadable.
std::optional<std::string> file_identity(const std::string& path);

// The redacted unified diff shown on the card, or diff_not_displayable.
std::expected<std::string, nlohmann::json> card_diff(std::string_view old_text, std::string_view new_text);

enum class LineOp : std::uint8_t { Same, Removed, Added };
// Line operations turning `old_lines` into `new_lines`: common ends first,
// then a longest common subsequence of the middle while its table stays
// within a million cells.
std::vector<LineOp> line_ops(const std::vector<std::string_view>& old_lines,
                             const std::vector<std::string_view>& new_lines);

// Called with a stage name ("copy_written" in the prepare step, "temp_written"
// in the apply step) while a temporary file exists; tests throw from it.
using TempFileHook = std::function<void(std::string_view stage)>;
void set_temp_file_hook(TempFileHook hook);

}  // namespace tv4::agent::tools::edit
