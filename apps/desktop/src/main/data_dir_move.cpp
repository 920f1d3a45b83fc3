#include "main/data_dir_move.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <expected>
#include <fstream>
#include <thread>

#include "main/instance_lock.hpp"
#include "platform/locations.hpp"
#include "snapshot_store/store.hpp"
#include "vault/keychain.hpp"
#include "vault/vault.hpp"

namespace tv4::main {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool exists_nofollow(const fs::path& p) {
  std::error_code ec;
  const auto type = fs::symlink_status(p, ec).type();
  return type != fs::file_type::not_found && type != fs::file_type::none;
}

bool is_empty_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec)) && fs::is_empty(p, ec) && !ec;
}

// Something is there that a move must not replace.
bool occupied(const fs::path& p) { return exists_nofollow(p) && !is_empty_dir(p); }

std::string errno_text(int code) { return std::strerror(code); }

enum class LockState { held, busy, gone, failed };

// The folder's own tolvane.lock, without creating the folder (it may have
// been moved away a moment ago).
LockState lock_folder(const fs::path& folder, std::optional<InstanceLock>& out, std::string& error) {
  const int fd = ::open((folder / "tolvane.lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = errno_text(errno);
    return errno == ENOENT ? LockState::gone : LockState::failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    error = errno_text(err);
    return err == EWOULDBLOCK || err == EAGAIN ? LockState::busy : LockState::failed;
  }
  out.emplace(fd);
  return LockState::held;
}

// Directories, regular files (with their permission bits) and links as
// links. Sockets and other special files belong to a running program and
// are not carried over.
std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directory(to, ec);
  if (ec) return std::unexpected(to.string() + ": " + ec.message());
  fs::directory_iterator it(from, ec);
  if (ec) return std::unexpected(from.string() + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path src = it->path();
    const fs::path dst = to / src.filename();
    const auto type = it->symlink_status(ec).type();
    if (ec) return std::unexpected(src.string() + ": " + ec.message());
    if (type == fs::file_type::directory) {
      if (auto r = copy_tree(src, dst); !r) return r;
    } else if (type == fs::file_type::regular) {
      fs::copy_file(src, dst, fs::copy_options::none, ec);
    } else if (type == fs::file_type::symlink) {
      fs::copy_symlink(src, dst, ec);
    }
    if (ec) return std::unexpected(src.string() + ": " + ec.message());
  }
  if (ec) return std::unexpected(from.string() + ": " + ec.message());
  // Last, so that a folder without write permission still gets its content.
  fs::permissions(to, fs::status(from, ec).permissions(), ec);
  return {};
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream in_a(a, std::ios::binary), in_b(b, std::ios::binary);
  if (!in_a || !in_b) return false;
  std::vector<char> buf_a(1 << 16), buf_b(1 << 16);
  while (in_a && in_b) {
    in_a.read(buf_a.data(), static_cast<std::streamsize>(buf_a.size()));
    in_b.read(buf_b.data(), static_cast<std::streamsize>(buf_b.size()));
    if (in_a.gcount() != in_b.gcount()) return false;
    if (!std::equal(buf_a.begin(), buf_a.begin() + in_a.gcount(), buf_b.begin())) return false;
  }
  return in_a.eof() && in_b.eof();
}

// Everything copy_tree carries over is in `to`, byte for byte.
bool same_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path src = it->path();
    const fs::path dst = to / src.filename();
    const auto type = it->symlink_status(ec).type();
    if (ec) return false;
    if (type != fs::file_type::directory && type != fs::file_type::regular && type != fs::file_type::symlink)
      continue;
    if (fs::symlink_status(dst, ec).type() != type) return false;
    if (type == fs::file_type::directory && !same_tree(src, dst)) return false;
    if (type == fs::file_type::regular && !same_bytes(src, dst)) return false;
    if (type == fs::file_type::symlink && fs::read_symlink(src, ec) != fs::read_symlink(dst, ec))
      return false;
  }
  return !ec;
}

bool sync_tree(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::syncfs(fd) == 0;
  ::close(fd);
  return ok;
}

// Restore points of files that lived inside the old folder (the sandbox
// tree) name them at the new place, so a rollback writes where they are now.
std::optional<std::string> repoint_restore_points(const fs::path& db, const fs::path& from,
                                                  const fs::path& to) {
  std::error_code ec;
  if (!fs::is_regular_file(db, ec)) return std::nullopt;
  auto conn = snapshot_store::open_connection(db);
  if (!conn) return conn.error().message();
  const std::string prefix = from.string() + "/";
  auto stmt = conn->prepare(
      "UPDATE snapshot_files SET original_path = ?1 || CAST(substr(CAST(original_path AS BLOB), ?2) AS TEXT) "
      "WHERE substr(CAST(original_path AS BLOB), 1, ?3) = CAST(?4 AS BLOB)");
  if (!stmt) return stmt.error().message();
  const auto len = static_cast<std::int64_t>(prefix.size());
  if (auto r = stmt->bind_text(1, to.string() + "/"); !r) return r.error().message();
  if (auto r = stmt->bind_int64(2, len + 1); !r) return r.error().message();
  if (auto r = stmt->bind_int64(3, len); !r) return r.error().message();
  if (auto r = stmt->bind_text(4, prefix); !r) return r.error().message();
  if (auto r = stmt->run(); !r) return r.error().message();
  return std::nullopt;
}

constexpr std::chrono::milliseconds kKeychainProbeLimit{2000};

}  // namespace

DataDirChoice settle_data_dir(const fs::path& target, const fs::path& legacy, const MoveOptions& options) {
  DataDirChoice out{target, {}};
  std::error_code ec;
  if (target == legacy || !fs::is_directory(legacy, ec)) return out;
  const std::string left_note = "using " + target.string() + "; the data folder of earlier builds at " +
                                legacy.string() + " was left as it is";
  if (occupied(target)) {
    out.notes.push_back(left_note);
    return out;
  }

  std::optional<InstanceLock> legacy_lock;
  std::string lock_error;
  switch (lock_folder(legacy, legacy_lock, lock_error)) {
    case LockState::held: break;
    case LockState::gone: return out;  // another start has just moved it
    case LockState::busy: {
      // A server from there writes its ui.port; another start that is
      // moving the folder does not.
      if (!exists_nofollow(legacy / "ui.port")) {
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(options.wait_for_other_move_ms);
        while (std::chrono::steady_clock::now() < end && !occupied(target)) std::this_thread::sleep_for(50ms);
        if (occupied(target) && !fs::is_directory(legacy, ec)) return out;
      }
      out.dir = legacy;
      out.notes.push_back("Tolvane is still running from " + legacy.string() +
                          "; this run uses that folder, which moves to " + target.string() +
                          " at the next start");
      return out;
    }
    case LockState::failed:
      out.dir = legacy;
      out.notes.push_back("could not lock " + legacy.string() + " to move it (" + lock_error +
                          "); this run uses it where it is");
      return out;
  }
  // Settled again under the lock: another start may have finished first.
  if (!fs::is_directory(legacy, ec)) return out;
  if (occupied(target)) {
    out.notes.push_back(left_note);
    return out;
  }
  auto stay = [&](std::string why) {
    out.dir = legacy;
    out.notes.push_back("could not move " + legacy.string() + " to " + target.string() + " (" + why +
                        "); this run uses it where it is");
    return out;
  };
  fs::create_directories(target.parent_path(), ec);
  if (ec) return stay(ec.message());

  // The lock that keeps other starts out of the new folder until the
  // keychain items and restore points have followed it.
  std::optional<InstanceLock> target_lock;
  bool moved = false;
  if (options.try_rename) {
    if (::rename(legacy.c_str(), target.c_str()) == 0) {
      moved = true;
      target_lock = std::move(legacy_lock);  // the lock file went along
      out.notes.push_back("moved the data folder " + legacy.string() + " to " + target.string());
    } else if (errno != EXDEV) {
      return stay(errno_text(errno));
    }
  }
  if (!moved) {
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + ".moving");
    fs::remove_all(temp, ec);  // left by an interrupted copy; the old folder's lock keeps others out
    auto give_up = [&](std::string why) {
      fs::remove_all(temp, ec);
      return stay(std::move(why));
    };
    if (auto copied = copy_tree(legacy, temp); !copied) return give_up(copied.error());
    if (!same_tree(legacy, temp)) return give_up("the copy differs from the original");
    if (!sync_tree(temp)) return give_up("the copy could not be flushed to disk");
    if (lock_folder(temp, target_lock, lock_error) != LockState::held) return give_up(lock_error);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      target_lock.reset();
      return give_up(errno_text(errno));
    }
    fs::remove_all(legacy, ec);
    out.notes.push_back(ec ? "copied the data folder " + legacy.string() + " to " + target.string() +
                                 "; the old folder could not be removed (" + ec.message() + ")"
                           : "copied the data folder " + legacy.string() + " to " + target.string() +
                                 " and removed the old one");
    legacy_lock.reset();
  }

  if (!vault::file_only_mode() && !vault::probe_keychain(kKeychainProbeLimit)) {
    out.notes.push_back("the system keyring did not answer; its items stay under the old folder's name");
  } else {
    for (const std::string& problem : vault::move_keychain_items(legacy, target))
      out.notes.push_back("keyring item not moved, " + problem);
  }
  if (auto problem = repoint_restore_points(target / "state" / "snapshots.db", legacy, target))
    out.notes.push_back("restore points still name files at " + legacy.string() + ": " + *problem);

  // The two empty folders earlier builds made above it in the home.
  if (legacy == platform::legacy_data_dir()) {
    const fs::path support = legacy.parent_path();
    if (is_empty_dir(support) && fs::remove(support, ec) && is_empty_dir(support.parent_path()))
      fs::remove(support.parent_path(), ec);
  }
  return out;
}

}  // namespace tv4::main
