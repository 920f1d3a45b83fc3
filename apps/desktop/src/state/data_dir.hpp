#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace tv4::state {

// The directory that holds all of the application's own files: TV4_DATA_DIR,
// else the system's own place (platform::default_data_dir: on Linux
// $XDG_DATA_HOME/tolvane, else ~/.local/share/tolvane). Never fails.
std::filesystem::path resolve_data_dir();

// TV4_DATA_DIR, trimmed and made absolute, when it is set and not blank.
std::optional<std::filesystem::path> data_dir_from_env();

// Directory of the credential vault for the given state file: the state
// file's directory, or its parent when that directory is named "config".
std::filesystem::path vault_dir_for(const std::filesystem::path& state_file);

// TMPDIR when set, else /tmp.
std::filesystem::path system_temp_dir();

// Lexical absolute form: a relative path is joined to the working directory,
// "." components go, ".." stays, runs of slashes collapse (a leading "//" is
// kept), a trailing slash stays. Without a readable working directory the
// text is returned as given.
std::filesystem::path absolute_form(std::string_view path);

}  // namespace tv4::state
