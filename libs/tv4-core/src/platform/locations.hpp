#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

// Every "where" of the program: the user's folders, the XDG bases and the
// program's own data folder. Modules ask here instead of spelling a location.
namespace tv4::platform {

enum class Os { linux_os, macos, windows };

// The system this build runs on.
constexpr Os current_os() {
#if defined(_WIN32)
  return Os::windows;
#elif defined(__APPLE__)
  return Os::macos;
#else
  return Os::linux_os;
#endif
}

// "linux", "macos" or "windows": the names the catalogue's supported_os uses.
std::string_view os_name(Os os);
inline std::string_view current_os_name() { return os_name(current_os()); }

// HOME when set, valid UTF-8, not blank and absolute; else the password
// database's entry of this user; else the system temporary directory.
std::filesystem::path home_dir();

// The XDG base directories: the variable when it is set to an absolute path,
// else its standard default below the home directory (.config, .local/share,
// .cache, .local/state).
std::filesystem::path config_home();
std::filesystem::path data_home();
std::filesystem::path cache_home();
std::filesystem::path state_home();

// The XDG user directories of user-dirs.dirs (under config_home()). Only an
// entry that names an absolute path or one below $HOME counts, and only when
// it is not the home directory itself (the file's way of saying "unset").
enum class UserDir { desktop, download, documents };
std::optional<std::filesystem::path> user_dir(UserDir which);

// The folder of the program's own files when neither TV4_DATA_DIR nor
// --data-dir names one: data_home()/tolvane on Linux.
std::filesystem::path default_data_dir();

// Where earlier builds kept that folder on every system
// (~/Library/Application Support/TV4); only for moving it.
std::filesystem::path legacy_data_dir();

}  // namespace tv4::platform
