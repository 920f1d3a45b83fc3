#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/activity.hpp"

namespace tv4::npm_install {

// What a globally installed package looked like before an upgrade run.
struct UpgradeBackup {
  std::filesystem::path node_modules;  // the global node_modules that holds the package
  std::string package;                 // "name" or "@scope/name"
  std::optional<std::filesystem::path>
      bin_dir;                             // <prefix>/bin when node_modules is <prefix>/lib/node_modules
  std::set<std::string> installed_before;  // entries of node_modules that belong to the package
  std::set<std::string> bins_before;       // every entry name of bin_dir
};

// Nothing on disk changes; absent for a name that is not a package name.
std::optional<UpgradeBackup> backup_installed_package(const std::filesystem::path& node_modules,
                                                      std::string_view package);

// The package folder, the caller's own download directories (fresh) and npm's
// aside-moved folders of the package.
runtime::ActivityWatch upgrade_watch(const UpgradeBackup& backup,
                                     const std::vector<std::filesystem::path>& extra_dirs);

// After a run stopped by its time limit: puts back the previous version (or
// keeps the new one when npm had finished it), makes missing command links
// again and returns one line for the user. Never fails; touches only entries
// of the package.
std::string finish_upgrade(const UpgradeBackup& backup);

}  // namespace tv4::npm_install
