#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tv4::main {

// The data folder chosen for this run and what was done on the way.
struct DataDirChoice {
  std::filesystem::path dir;
  std::vector<std::string> notes;  // one line each, for the log
};

struct MoveOptions {
  // Off: copy even where a rename would do (tests take the other file
  // system's path this way).
  bool try_rename = true;
  // How long to wait for another start that is moving the folder right now.
  int wait_for_other_move_ms = 10'000;
};

// Used when neither TV4_DATA_DIR nor --data-dir names the folder. When only
// `legacy` (where earlier builds kept the folder) exists, it is moved to
// `target` under its own tolvane.lock: renamed, else copied, compared and
// then removed. Keychain items follow to the accounts of the new path, and
// restore points of files inside the folder name the new place. A server
// still running from `legacy` keeps it for this run, so that a launcher
// hands off to it through its lock and ui.port. When both exist, `target`
// is used and `legacy` is left alone. A failed move loses nothing: the run
// uses `legacy` as it is.
DataDirChoice settle_data_dir(const std::filesystem::path& target, const std::filesystem::path& legacy,
                              const MoveOptions& options = {});

}  // namespace tv4::main
