/*
 * Lets an npm install be undone by keeping the earlier state in a folder inside the prefix.
 * prepare_txn lists what is installed, copies the package files and commands, writes the manifest
 * and only then moves the affected packages aside. restore_from_txn reads that manifest, takes out
 * what npm added and puts the saved items back. The manifest on disk is the state the two share,
 * so a restore also works in a later process. An item that fails leaves the manifest in place, and
 * the restore can be run again.
 */
#include "npm_install/txn.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "fsio/fs.hpp"

namespace tv4::npm_install {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifest = "txn.json";

bool is_segment(std::string_view s) {
  // Refusing a leading dot rules out "." and ".." as well as ".bin", and "/" is not in the allowed
  // set, so a segment joined to node_modules names an entry directly below it.
  if (s.empty() || s.front() == '.') return false;
  return std::ranges::all_of(s, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
  });
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// A link counts as present even when its target is gone, because the entry itself is what gets
// moved back.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

std::string ec_text(const std::error_code& ec) { return ec.message(); }

std::optional<std::string> read_text(const fs::path& p) {
  auto text = fsio::read_all(p);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Written next to the target, flushed and renamed over it, so a crash never
// leaves half a manifest.
std::expected<void, std::string> write_durable(const fs::path& target, std::string_view text) {
  // The temporary file sits in the target's own directory, so the rename stays on one file system
  // and replaces the target in a single step.
  const fs::path tmp = target.parent_path() / (target.filename().string() + ".tmp");
  // Never through a link planted at the temporary name.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ELOOP) {
    return std::unexpected(
        fmt::format("{}: it is a symbolic link; refusing to write through it", tmp.string()));
  }
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", tmp.string(), std::strerror(errno)));
  std::size_t off = 0;
  // write may take fewer bytes than asked, so the loop goes on from the offset reached; a call
  // interrupted by a signal is repeated.
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close and unlink can change errno, so the cause is kept before the cleanup.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(fmt::format("{}: {}", tmp.string(), std::strerror(err)));
    }
    off += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so the final name does not come to stand for contents
  // that have not reached the disk.
  if (fsio::full_flush(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("{}: {}", tmp.string(), std::strerror(err)));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("{}: {}", target.string(), std::strerror(err)));
  }
  return {};
}

// The member names of one object of a package.json, ascending.
std::vector<std::string> dependency_names(const nlohmann::json& pkg, const char* member) {
  std::vector<std::string> out;
  if (!pkg.is_object()) return out;
  auto it = pkg.find(member);
  if (it == pkg.end() || !it->is_object()) return out;
  for (const auto& [name, _] : it->items()) out.push_back(name);
  return out;  // nlohmann's object keeps its keys in ascending byte order
}

// Lists the package itself first, then its direct dependencies that have a folder at the top of
// node_modules. A package that is not installed gives an empty list, so nothing is moved for a
// first install. Dependencies of dependencies are not followed.
std::vector<std::string> names_to_move(const fs::path& node_modules, std::string_view package) {
  std::vector<std::string> moved;
  if (!is_valid_package_name(package) || !is_dir(node_modules / package)) return moved;
  moved.emplace_back(package);
  nlohmann::json pkg;
  if (auto text = read_text(node_modules / package / "package.json")) {
    // Parsing without exceptions marks bad JSON as discarded, and then just the package itself is
    // moved. With no readable package.json, pkg stays null and dependency_names returns nothing.
    pkg = nlohmann::json::parse(*text, nullptr, false);
  }
  if (pkg.is_discarded()) return moved;
  for (const char* member : {"dependencies", "optionalDependencies"}) {
    for (auto& name : dependency_names(pkg, member)) {
      // The names come from a file in the package and become paths, so they are held to the same
      // rule as the package name. A name listed under both members is moved once, as a second
      // rename of the same folder would fail.
      if (!is_valid_package_name(name) || std::ranges::find(moved, name) != moved.end()) continue;
      if (!is_dir(node_modules / name)) continue;
      moved.push_back(std::move(name));
    }
  }
  return moved;
}

std::expected<void, std::string> copy_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(fmt::format("{} -> {}: {}", from.string(), to.string(), ec_text(ec)));
  return {};
}

std::expected<void, std::string> make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", dir.string(), ec_text(ec)));
  return {};
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::ranges::find(list, name) != list.end();
}

}  // namespace

fs::path txn_dir(const fs::path& prefix) { return prefix / ".tv4-npm-txn"; }

bool txn_pending(const fs::path& prefix) {
  std::error_code ec;
  // The status of the entry itself is taken, so a symbolic link named txn.json does not count as
  // an open transaction.
  return fs::is_regular_file(fs::symlink_status(txn_dir(prefix) / kManifest, ec));
}

bool is_valid_package_name(std::string_view name) {
  if (!name.empty() && name.front() == '@') {
    const auto slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    // The split is at the first slash, so "@a/b/c" leaves "b/c" as the second segment, which
    // is_segment refuses for its slash. "@/b" fails on its empty first segment.
    return is_segment(name.substr(1, slash - 1)) && is_segment(name.substr(slash + 1));
  }
  return is_segment(name);
}

std::vector<std::string> list_installed(const fs::path& node_modules) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(node_modules, ec), end;
  // A missing node_modules gives an empty list, so for a new prefix everything npm adds later
  // counts as fresh.
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (name == ".bin" || name == ".package-lock.json") continue;
    if (name.starts_with('@') && is_dir(it->path())) {
      std::error_code sub_ec;
      fs::directory_iterator sub(it->path(), sub_ec);
      for (; !sub_ec && sub != end; sub.increment(sub_ec)) {
        out.push_back(name + "/" + sub->path().filename().string());
      }
    }
    // The scope folder gets its own entry after its packages, which lets restore_from_txn tell a
    // scope that npm created from one that was there before.
    out.push_back(name);
  }
  return out;
}

std::optional<std::string> retired_base(std::string_view leaf) {
  if (leaf.size() < 2 || leaf.front() != '.') return std::nullopt;
  const std::string_view rest = leaf.substr(1);
  // The last dash splits off the suffix, since a base may contain dashes: ".foo-bar-Ab12" gives
  // "foo-bar". A leaf such as ".-Ab12" has no base and is refused.
  const auto dash = rest.rfind('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  const std::string_view suffix = rest.substr(dash + 1);
  if (suffix.empty() || suffix.size() > 8) return std::nullopt;
  const bool alnum = std::ranges::all_of(suffix, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!alnum) return std::nullopt;
  return std::string(rest.substr(0, dash));
}

// The position in this array is both the file's name under files/ and its index in the manifest's
// flags. Changing the order would make a transaction already on disk restore the wrong files.
std::array<fs::path, 3> txn_files(const fs::path& prefix) {
  return {prefix / "package.json", prefix / "package-lock.json",
          prefix / "node_modules" / ".package-lock.json"};
}

std::expected<std::string, std::string> manifest_to_json(const TxnManifest& m) {
  nlohmann::ordered_json j;
  j["before"] = m.before;
  j["moved"] = m.moved;
  j["files"] = nlohmann::ordered_json::array();
  for (bool f : m.files) j["files"].push_back(f);
  if (m.bin) {
    j["bin"] = nlohmann::ordered_json::array();
    for (const auto& e : *m.bin) {
      nlohmann::ordered_json entry;
      entry["name"] = e.name;
      entry["link"] = e.link ? nlohmann::ordered_json(*e.link) : nlohmann::ordered_json(nullptr);
      j["bin"].push_back(std::move(entry));
    }
  } else {
    // Null records that there was no .bin folder, while an empty array records an empty one;
    // restore_from_txn recreates the folder only in the second case.
    j["bin"] = nullptr;
  }
  try {
    // dump throws on text that is not valid UTF-8. The exception becomes an error here, which
    // stops prepare_txn before it has moved a package.
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<TxnManifest> manifest_from_json(std::string_view text) {
  bool repeated = false;
  // One set of seen keys for each object still open. The parser alone would accept a repeated key,
  // so the callback looks for them. As each object has its own set, two bin entries may both have
  // a "name", while two "moved" members at the top reject the text.
  std::vector<std::set<std::string>> keys;
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) keys.emplace_back();
    if (ev == E::object_end && !keys.empty()) keys.pop_back();
    if (ev == E::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
      repeated = true;
    return true;
  };
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), cb, false);
  if (j.is_discarded() || repeated || !j.is_object()) return std::nullopt;

  auto string_list = [&](const char* key) -> std::optional<std::vector<std::string>> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : *it) {
      if (!v.is_string()) return std::nullopt;
      out.push_back(v.get<std::string>());
    }
    return out;
  };
  TxnManifest m;
  auto before = string_list("before");
  auto moved = string_list("moved");
  if (!before || !moved) return std::nullopt;
  m.before = std::move(*before);
  m.moved = std::move(*moved);
  auto files = j.find("files");
  // The flags are matched to txn_files by position, so a list of another length cannot be applied
  // and is refused.
  if (files == j.end() || !files->is_array() || files->size() != m.files.size()) return std::nullopt;
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    if (!(*files)[i].is_boolean()) return std::nullopt;
    m.files[i] = (*files)[i].get<bool>();
  }
  auto bin = j.find("bin");
  if (bin == j.end()) return std::nullopt;
  if (!bin->is_null()) {
    if (!bin->is_array()) return std::nullopt;
    std::vector<BinEntry> entries;
    for (const auto& e : *bin) {
      if (!e.is_object()) return std::nullopt;
      auto name = e.find("name");
      auto link = e.find("link");
      if (name == e.end() || !name->is_string() || link == e.end()) return std::nullopt;
      // The link member has to be present even for a copied file, where it is null; leaving it out
      // rejects the manifest.
      if (!link->is_null() && !link->is_string()) return std::nullopt;
      entries.push_back({name->get<std::string>(),
                         link->is_null() ? std::nullopt : std::optional(link->get<std::string>())});
    }
    m.bin = std::move(entries);
  }
  return m;
}

std::error_code remove_path(const fs::path& path) {
  std::error_code ec;
  // The status is that of the link and not of its target, so a linked directory loses its link and
  // keeps its contents.
  const auto st = fs::symlink_status(path, ec);
  if (ec) {
    // A missing path can show up as an error code or as a status, and both count as success.
    // Callers can thus clear a destination without looking first.
    if (ec == std::errc::no_such_file_or_directory) return {};
    return ec;
  }
  if (!fs::exists(st)) return {};
  if (fs::is_directory(st)) {
    fs::remove_all(path, ec);
  } else {
    fs::remove(path, ec);
  }
  return ec;
}

// Call this with no transaction open: it writes over txn.json, and the record of an earlier
// install would be lost. Until the manifest is written the installed files are only read and
// copied, so an early return leaves them as they were.
std::expected<void, std::string> prepare_txn(const fs::path& prefix, std::string_view package) {
  const fs::path t = txn_dir(prefix);
  const fs::path node_modules = prefix / "node_modules";
  if (auto r = make_dirs(t / "files"); !r) return r;
  if (auto r = make_dirs(t / "moved"); !r) return r;

  TxnManifest m;
  m.before = list_installed(node_modules);
  m.moved = names_to_move(node_modules, package);

  const auto files = txn_files(prefix);
  for (std::size_t i = 0; i < files.size(); ++i) {
    m.files[i] = is_file(files[i]);
    if (m.files[i]) {
      if (auto r = copy_over(files[i], t / "files" / std::to_string(i)); !r) return r;
    }
  }

  const fs::path bin_dir = node_modules / ".bin";
  if (is_dir(bin_dir)) {
    if (auto r = make_dirs(t / "bin"); !r) return r;
    std::vector<BinEntry> entries;
    std::error_code ec;
    fs::directory_iterator it(bin_dir, ec), end;
    if (ec) return std::unexpected(fmt::format("{}: {}", bin_dir.string(), ec_text(ec)));
    for (; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(fmt::format("{}: {}", bin_dir.string(), ec_text(ec)));
      const std::string name = it->path().filename().string();
      const auto st = it->symlink_status(ec);
      if (ec) return std::unexpected(fmt::format("{}: {}", it->path().string(), ec_text(ec)));
      if (fs::is_symlink(st)) {
        const fs::path target = fs::read_symlink(it->path(), ec);
        if (ec) return std::unexpected(fmt::format("{}: {}", it->path().string(), ec_text(ec)));
        // A link is kept as its target text and made again from that; a regular file, such as a
        // wrapper script, needs a real copy under bin/.
        entries.push_back({name, target.string()});
      } else if (fs::is_regular_file(st)) {
        if (auto r = copy_over(it->path(), t / "bin" / name); !r) return r;
        entries.push_back({name, std::nullopt});
      }
    }
    m.bin = std::move(entries);
  }

  auto text = manifest_to_json(m);
  if (!text) return std::unexpected(text.error());
  // The manifest has to be on disk before the first move. If the process dies between two moves,
  // the next restore knows where each folder belongs; in the other order a moved package would
  // have no record of its name.
  if (auto r = write_durable(t / kManifest, *text); !r) return r;

  for (std::size_t i = 0; i < m.moved.size(); ++i) {
    const fs::path from = node_modules / m.moved[i];
    std::error_code ec;
    // Folders are stored by index because a scoped name contains a slash: with moved = {"@a/b",
    // "c"} they become moved/0 and moved/1. A rename keeps the step quick and needs no second copy
    // of the package.
    fs::rename(from, t / "moved" / std::to_string(i), ec);
    if (ec) {
      (void)restore_from_txn(prefix);
      return std::unexpected(fmt::format("{}: {}", from.string(), ec_text(ec)));
    }
  }
  return {};
}

// Can be repeated after a partial failure: packages already returned have no saved copy left and
// are skipped, while the files and .bin are written again from their copies.
std::string restore_from_txn(const fs::path& prefix) {
  const fs::path t = txn_dir(prefix);
  const fs::path node_modules = prefix / "node_modules";
  std::optional<TxnManifest> m;
  if (auto text = read_text(t / kManifest)) m = manifest_from_json(*text);
  if (!m) {
    (void)remove_path(t);
    return "nothing to restore";
  }

  std::size_t restored = 0, removed = 0, failures = 0;

  std::vector<std::string> fresh;
  for (auto& name : list_installed(node_modules)) {
    // A package npm installed again under its old name is in `before` and so is not fresh; if it
    // had been moved aside, the loop over `moved` replaces it.
    if (!contains(m->before, name)) fresh.push_back(std::move(name));
  }
  std::ranges::sort(fresh);
  std::vector<std::string> bare_scopes;
  for (const auto& name : fresh) {
    const fs::path n = node_modules / name;
    const auto slash = name.find('/');
    const std::string scope_prefix = slash == std::string::npos ? std::string{} : name.substr(0, slash + 1);
    const std::string_view leaf =
        slash == std::string::npos ? std::string_view(name) : std::string_view(name).substr(slash + 1);
    if (auto base = retired_base(leaf)) {
      const std::string k = scope_prefix + *base;
      // Applies when npm itself renamed a package that prepare_txn had not moved: ".foo-Ab12" with
      // "foo" in `before` but not in `moved`. For a moved package the copy under moved/ is the one
      // to return, so npm's leftover is removed further down like any fresh entry.
      if (contains(m->before, k) && !contains(m->moved, k)) {
        // npm's staging copy of a package that stayed in place.
        const fs::path kept = node_modules / k;
        // A package.json marks a folder as whole. A leftover without one is deleted only if the
        // package's own folder still has its manifest; if neither has one, both stay and the item
        // counts as a failure.
        if (!is_file(n / "package.json")) {
          if (is_file(kept / "package.json") && !remove_path(n)) {
            ++removed;
          } else {
            ++failures;
          }
        } else {
          // The leftover still has its package.json, so it takes the place of whatever npm put
          // there. The folder has to be cleared first, because a directory cannot be renamed over
          // one that is not empty.
          std::error_code ec = remove_path(kept);
          if (!ec) fs::rename(n, kept, ec);
          ec ? ++failures : ++removed;
        }
        continue;
      }
    }
    if (name.starts_with('@') && slash == std::string::npos) {
      // Taken out once its packages are gone, so an emptied scope does not stay behind.
      bare_scopes.push_back(name);
      continue;
    }
    remove_path(n) ? ++failures : ++removed;
  }
  for (const auto& scope : bare_scopes) {
    std::error_code ec;
    fs::remove(node_modules / scope, ec);  // only an empty directory goes
    ++removed;
  }

  for (std::size_t i = 0; i < m->moved.size(); ++i) {
    const fs::path saved = t / "moved" / std::to_string(i);
    const std::string& name = m->moved[i];
    // Without a saved copy the folder in node_modules must stay: it was never moved, or an earlier
    // restore has returned it. The name is checked again because it comes from disk and is about
    // to become a path to delete.
    if (!exists_no_follow(saved) || !is_valid_package_name(name)) continue;
    const fs::path dest = node_modules / name;
    std::error_code ec;
    // npm may have left a new copy here. If it cannot be removed, the saved one stays under moved/
    // for the next attempt.
    if (remove_path(dest)) {
      ++failures;
      continue;
    }
    // For "@a/b" the scope folder may be gone by now, and the rename needs it.
    fs::create_directories(dest.parent_path(), ec);
    if (!ec) fs::rename(saved, dest, ec);
    ec ? ++failures : ++restored;
  }

  const auto files = txn_files(prefix);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (m->files[i]) {
      std::error_code ec;
      fs::create_directories(files[i].parent_path(), ec);
      // A file that existed gets its old contents back; one that did not is deleted, so a
      // package.json or lock file created by npm does not remain.
      if (!copy_over(t / "files" / std::to_string(i), files[i])) ++failures;
    } else if (remove_path(files[i])) {
      ++failures;
    }
  }

  const fs::path bin_dir = node_modules / ".bin";
  (void)remove_path(bin_dir);
  if (m->bin) {
    if (!make_dirs(bin_dir)) {
      ++failures;
    } else {
      for (const auto& e : *m->bin) {
        // These names are joined to .bin, so an entry with a separator or leading ".." is skipped
        // to keep the writes inside that folder.
        if (e.name.find('/') != std::string::npos || e.name.find('\\') != std::string::npos ||
            e.name.starts_with("..")) {
          continue;
        }
        std::error_code ec;
        if (e.link) {
          fs::create_symlink(*e.link, bin_dir / e.name, ec);
        } else {
          fs::copy_file(t / "bin" / e.name, bin_dir / e.name, fs::copy_options::overwrite_existing, ec);
        }
        if (ec) ++failures;
      }
    }
  }

  if (failures == 0) {
    std::error_code ec;
    // The manifest goes first. If the process dies before the rest is deleted, what remains has no
    // manifest and is cleared as nothing to restore, whereas a manifest without its saved files
    // would start a restore that cannot succeed.
    fs::remove(t / kManifest, ec);
    (void)remove_path(t);
  }

  std::string summary = restored == 0 ? std::string("nothing was installed before")
                                      : fmt::format("restored the previous {} package(s)", restored);
  summary += fmt::format("; removed {} partly installed entr(ies)", removed);
  if (failures > 0) {
    summary += fmt::format("; {} item(s) could not be restored yet (retried at the next install)", failures);
  }
  return summary;
}

}  // namespace tv4::npm_install
