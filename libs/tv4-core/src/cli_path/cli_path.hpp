#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv4::cli_path {

inline constexpr std::string_view kStartMarker = "# >>> Tolvane CLI path >>>";
inline constexpr std::string_view kEndMarker = "# <<< Tolvane CLI path <<<";

// The three-line block that appends `dir` to PATH unless it is already there.
std::string managed_block(std::string_view dir);

// Puts the managed block for `dir` into the user's zsh and bash login profiles.
// Returns the labels of the profiles that changed, or the joined errors.
std::expected<std::vector<std::string>, std::string> ensure_cli_on_path(const std::filesystem::path& dir);

// The same below an explicit home directory (the zsh profile honours ZDOTDIR).
std::expected<std::vector<std::string>, std::string> ensure_cli_on_path_in(std::string_view dir,
                                                                           const std::filesystem::path& home);

// Writes or refreshes the block in one profile; true when the file changed.
std::expected<bool, std::string> write_profile_block(const std::filesystem::path& profile_path,
                                                     std::string_view dir_text, bool create_if_missing);

// The first whole line at or after `from` equal to `marker` (one trailing CR
// ignored): its start and the start of the next line.
std::optional<std::pair<std::size_t, std::size_t>> find_marker_line(std::string_view text,
                                                                    std::string_view marker,
                                                                    std::size_t from);

// Backslash before every `"`, `$`, `\` and backquote.
std::string escape_double_quoted(std::string_view text);

std::string format_report(std::string_view dir, const std::vector<std::string>& changed);

}  // namespace tv4::cli_path
