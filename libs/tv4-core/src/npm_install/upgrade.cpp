/*
 * Tidies up after an upgrade of a global npm package was stopped, using the folders npm itself
 * renames aside. backup_installed_package runs before npm and records names only, without copying
 * a file. finish_upgrade runs after npm has ended and compares the folders with those names.
 * Depending on which folder still has its package.json, it keeps the new version or puts the old
 * one back, then repairs the command links.
 */
#include "npm_install/upgrade.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "fsio/fs.hpp"
#include "npm_install/txn.hpp"

namespace tv4::npm_install {

namespace fs = std::filesystem;

namespace {

// Larger files are not read when looking for wrapper scripts, so a big binary in the command
// folder costs only a size check.
constexpr std::uintmax_t kMaxShimBytes = 65'536;

struct Split {
  std::string scope_prefix;  // up to and including the last "/", or empty
  std::string leaf;
};

// Keeps the slash with the scope, so the parts can be joined again: "@a/.b-Ab12" gives "@a/" and
// ".b-Ab12", and "foo" gives an empty prefix.
Split split_last(std::string_view entry) {
  const auto slash = entry.rfind('/');
  if (slash == std::string_view::npos) return {{}, std::string(entry)};
  return {std::string(entry.substr(0, slash + 1)), std::string(entry.substr(slash + 1))};
}

// The folder a retired entry was moved aside from.
std::optional<std::string> retired_package_folder(std::string_view entry) {
  const Split s = split_last(entry);
  auto base = retired_base(s.leaf);
  if (!base) return std::nullopt;
  return s.scope_prefix + *base;
}

// For a scoped package every entry below its scope matches, but not the bare "@a" entry. For a
// plain one, just its own folder and npm's renamed copies of it match, so "@x/foo" is not taken
// for "foo". Callers compare with the names recorded earlier to leave existing neighbours alone.
bool belongs(std::string_view entry, std::string_view package) {
  if (package.starts_with('@')) {
    const std::string scope(package.substr(0, package.find('/') + 1));
    return entry.starts_with(scope);
  }
  if (entry == package) return true;
  if (entry.find('/') != std::string_view::npos) return false;
  auto base = retired_base(entry);
  return base && *base == package;
}

bool has_manifest(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "package.json", ec);
}

std::set<std::string> list_dir_names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.insert(it->path().filename().string());
  }
  return out;
}

// The names are collected before the caller starts, so it can delete and rename entries without
// disturbing a directory walk in progress.
std::vector<std::string> list_dir_in_order(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

// A command link or wrapper script that leads into the package's folder.
bool is_bin_of(const fs::path& entry, std::string_view package) {
  // The closing slash keeps "foo" from matching a path into "foo-bar". The second form covers
  // wrapper scripts that write their paths with backslashes.
  const std::string slash_needle = fmt::format("node_modules/{}/", package);
  std::string back(package);
  std::ranges::replace(back, '/', '\\');
  const std::string back_needle = fmt::format("node_modules\\{}\\", back);
  auto holds = [&](std::string_view text) {
    return text.find(slash_needle) != std::string_view::npos ||
           text.find(back_needle) != std::string_view::npos;
  };
  std::error_code ec;
  const auto st = fs::symlink_status(entry, ec);
  if (ec) return false;
  if (fs::is_symlink(st)) {
    // The target is compared as text and need not exist, so a link is still recognised after its
    // package folder is gone.
    const fs::path target = fs::read_symlink(entry, ec);
    return !ec && holds(target.string());
  }
  if (!fs::is_regular_file(st)) return false;
  const auto size = fs::file_size(entry, ec);
  if (ec || size > kMaxShimBytes) return false;
  auto text = fsio::read_all(entry);
  return text && holds(*text);
}

bool safe_target(std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t start = 0;
  // The loop runs one past the end so that the last segment is checked too: "lib/../x" and
  // "lib/.." are refused, while "..a/x" passes because only a segment equal to ".." counts.
  for (std::size_t i = 0; i <= target.size(); ++i) {
    if (i == target.size() || target[i] == '/' || target[i] == '\\') {
      if (target.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

bool safe_command_name(std::string_view name) {
  // The leading dot rules out "." and ".." and also names shaped like npm's renamed links.
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && !name.starts_with('.');
}

std::vector<std::pair<std::string, std::string>> package_commands(const fs::path& manifest,
                                                                  std::string_view package) {
  std::vector<std::pair<std::string, std::string>> out;
  auto text = fsio::read_all(manifest);
  if (!text) return out;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("bin")) return out;
  const auto& bin = j["bin"];
  if (bin.is_string()) {
    const auto slash = package.rfind('/');
    // A plain string in "bin" names one command after the package without its scope: "@a/tool"
    // with "cli.js" gives the command "tool" for cli.js.
    out.emplace_back(std::string(slash == std::string_view::npos ? package : package.substr(slash + 1)),
                     bin.get<std::string>());
  } else if (bin.is_object()) {
    for (const auto& [name, target] : bin.items()) {
      if (target.is_string()) out.emplace_back(name, target.get<std::string>());
    }
  }
  return out;
}

}  // namespace

std::optional<UpgradeBackup> backup_installed_package(const fs::path& node_modules,
                                                      std::string_view package) {
  if (!is_valid_package_name(package)) return std::nullopt;
  UpgradeBackup b;
  b.node_modules = node_modules;
  b.package = std::string(package);
  const fs::path lib = node_modules.parent_path();
  // The command folder is known only for the <root>/lib/node_modules layout, where it is
  // <root>/bin. Elsewhere it stays unset and finish_upgrade leaves command links alone.
  if (lib.filename() == "lib" && lib.has_parent_path()) b.bin_dir = lib.parent_path() / "bin";
  for (auto& entry : list_installed(node_modules)) {
    if (belongs(entry, package)) b.installed_before.insert(std::move(entry));
  }
  if (b.bin_dir) b.bins_before = list_dir_names(*b.bin_dir);
  return b;
}

runtime::ActivityWatch upgrade_watch(const UpgradeBackup& backup, const std::vector<fs::path>& extra_dirs) {
  runtime::ActivityWatch watch;
  watch.plain.push_back(backup.node_modules / backup.package);
  watch.fresh = extra_dirs;
  const auto slash = backup.package.find('/');
  if (slash != std::string::npos) {
    // npm renames the old folder to a sibling, so the parent is watched too: node_modules/@a for
    // "@a/b", and node_modules itself for a plain name.
    watch.add_dir(backup.node_modules / backup.package.substr(0, slash), std::nullopt);
  } else {
    watch.add_dir(backup.node_modules, backup.package);
  }
  return watch;
}

std::string finish_upgrade(const UpgradeBackup& b) {
  std::size_t restored = 0, cleared = 0, removed = 0, links_restored = 0, relinked = 0, failures = 0;
  const fs::path& nm = b.node_modules;
  auto is_new_of_package = [&](const std::string& e) {
    return belongs(e, b.package) && !b.installed_before.contains(e);
  };

  // 1. npm had installed the new version and was clearing the old one away.
  bool clearing = false;
  for (const auto& e : list_installed(nm)) {
    if (!is_new_of_package(e)) continue;
    auto folder = retired_package_folder(e);
    // The renamed old copy has lost its package.json while the package has one: "foo" is whole and
    // ".foo-Ab12" is half deleted. Going back is no longer possible, so the new version stays.
    // This is decided before step 2, which deletes the evidence.
    if (folder && !has_manifest(nm / e) && has_manifest(nm / *folder)) {
      clearing = true;
      break;
    }
  }

  // 2. Entries npm added.
  std::vector<std::string> added;
  for (auto& e : list_installed(nm)) {
    if (is_new_of_package(e)) added.push_back(std::move(e));
  }
  std::ranges::sort(added);
  for (const auto& e : added) {
    const fs::path path = nm / e;
    auto folder = retired_package_folder(e);
    if (clearing) {
      // With the new version kept, only the renamed leftovers go; other new entries stay where
      // they are.
      if (folder) remove_path(path) ? ++failures : ++cleared;
      continue;
    }
    if (folder && b.installed_before.contains(*folder)) {
      // The old copy is whole, so it replaces whatever stands under the package's name. If it is
      // not, it is removed only when that folder has a package.json; with neither whole, nothing
      // is touched and a failure is counted.
      if (has_manifest(path)) {
        std::error_code ec = remove_path(nm / *folder);
        if (!ec) fs::rename(path, nm / *folder, ec);
        ec ? ++failures : ++restored;
      } else if (has_manifest(nm / *folder)) {
        remove_path(path) ? ++failures : ++cleared;
      } else {
        ++failures;
      }
      continue;
    }
    remove_path(path) ? ++failures : ++removed;
  }

  // 3. Command links.
  if (b.bin_dir) {
    for (const auto& n : list_dir_in_order(*b.bin_dir)) {
      if (b.bins_before.contains(n)) continue;
      const fs::path path = *b.bin_dir / n;
      auto base = retired_base(n);
      if (!base) {
        // A new command is removed even when the new version stays, since step 4 makes the links
        // again from the package.json that is then in place.
        if (is_bin_of(path, b.package) && remove_path(path)) ++failures;
        continue;
      }
      if (!b.bins_before.contains(*base) || !is_bin_of(path, b.package)) continue;
      if (clearing) {
        if (remove_path(path)) ++failures;
        continue;
      }
      // npm had renamed the previous link aside, so it goes back under its old name, in place of
      // any link npm had made there.
      std::error_code ec = remove_path(*b.bin_dir / *base);
      if (!ec) fs::rename(path, *b.bin_dir / *base, ec);
      ec ? ++failures : ++links_restored;
    }
  }

  // 4. Commands of the installed version that lost their link.
  std::error_code ec;
  const fs::path lib = nm.parent_path();
  if (fs::is_directory(nm, ec) && lib.filename() == "lib" && lib.has_parent_path()) {
    const fs::path bin = lib.parent_path() / "bin";
    for (const auto& [name, target] : package_commands(nm / b.package / "package.json", b.package)) {
      if (!safe_command_name(name) || !safe_target(target)) continue;
      const fs::path link = bin / name;
      std::error_code st_ec;
      // exists follows links, so a link whose target is missing also gets this far; it is removed
      // below and made again.
      if (fs::exists(link, st_ec)) continue;
      std::error_code step = remove_path(link);
      if (!step) fs::create_directories(bin, step);
      // The link is relative to the command folder: for "@a/b" with target "cli.js" it reads
      // ../lib/node_modules/@a/b/cli.js.
      if (!step) fs::create_symlink(fs::path("../lib/node_modules") / b.package / target, link, step);
      if (step) {
        ++failures;
        continue;
      }
      ++relinked;
      struct stat st {};
      const fs::path file = nm / b.package / target;
      // A command has to be executable, so the execute bits are added to the existing mode: 0644
      // becomes 0755. A target that cannot be read with stat is left alone.
      if (::stat(file.c_str(), &st) == 0) (void)::chmod(file.c_str(), (st.st_mode & 07777) | 0111);
    }
  }

  std::string text;
  // Tested first because restored and links_restored stay 0 in this case, and the later branches
  // would describe the outcome wrongly.
  if (clearing) {
    text = "upgrade stopped while npm was clearing away the previous version; the new version was kept";
  } else if (restored > 0 || links_restored > 0) {
    text = "upgrade stopped, previous version restored";
  } else if (removed == 0) {
    text = "upgrade stopped before npm changed the installed version";
  } else {
    text = "upgrade stopped; the partly installed files were removed";
  }
  (void)cleared;
  if (relinked > 0) text += fmt::format("; {} command link(s) made again", relinked);
  if (failures > 0) {
    text += fmt::format("; {} item(s) could not be restored: run `npm install -g {}` to repair it", failures,
                        b.package);
  }
  return text;
}

}  // namespace tv4::npm_install
