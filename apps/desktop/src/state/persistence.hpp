#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "fsio/io_error.hpp"
#include "state/desktop_state.hpp"

namespace tv4::state {

// Saves the whole record: the relay key goes into the credential vault (the
// file holds null), translocated bundle paths are blanked, and the file is
// replaced through a 0600 temporary file, a flush and a rename. The record
// itself is not changed.
std::expected<void, fsio::IoError> save_desktop_state(const DesktopState& state,
                                                      const std::filesystem::path& path);
// The same; a failure becomes a warning line and the caller carries on.
void save_desktop_state_logged(const DesktopState& state, const std::filesystem::path& path);

struct LoadedState {
  DesktopState state;
  bool existed = false;  // the state file was there before start-up
};

struct ReadState {
  std::optional<DesktopState> state;  // none when the file is missing or rejected
  bool existed = false;               // the state file was there before start-up
  bool has_first_run_key = false;     // the file names first_run_done
};

// The record half of start-up's load: stale temporary files removed, the
// file read strictly (a rejected one is copied aside before the first save
// replaces it), an old seed's sample install and restore point dropped, the
// relay key moved into or taken from the vault.
ReadState read_desktop_state(const std::filesystem::path& path);

// Blanks every string value holding "/AppTranslocation/"; returns how many.
std::size_t count_translocation_paths(nlohmann::json& value);
// "." + the file's name + "."
std::string temp_file_prefix(const std::filesystem::path& path);
std::filesystem::path state_file_dir(const std::filesystem::path& path);
// Removes temporary files of earlier saves that are 60 seconds old or older.
void remove_stale_temp_files(const std::filesystem::path& path);

}  // namespace tv4::state
