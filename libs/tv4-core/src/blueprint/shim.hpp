#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tv4::blueprint {

// The text in single quotes, each "'" written as '"'"'.
std::string shell_single_quote(std::string_view text);

struct ShimOutcome {
  std::optional<std::filesystem::path> written;  // the shim file, when one was written
  std::optional<std::string> note;               // what went wrong or which fallback was used
};

// Writes <root>/shims/<shim_name>, a small sh script that starts the command
// of an installed package (through node for node scripts). Never fails: a
// problem only leaves a note.
ShimOutcome write_command_shim(const std::filesystem::path& sandbox_root,
                               const std::filesystem::path& packages_dir, std::string_view package,
                               std::string_view shim_name);

}  // namespace tv4::blueprint
