#pragma once

#include <filesystem>
#include <optional>

namespace tv4::main {

// An open lock file holding the exclusive advisory lock. Destroying it (or
// release()) unlocks and closes the file, which stays in place.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock() { release(); }

  void release();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// file and !busy: this process holds the lock. busy: another process holds it.
// Neither: the lock file could not be opened or locked, and the caller goes on
// as if it held the lock.
struct LockResult {
  std::optional<InstanceLock> file;
  bool busy = false;
};

// Takes the single-instance lock without waiting and writes this process's
// id into the file.
LockResult acquire_instance_lock(const std::filesystem::path& path);

}  // namespace tv4::main
