#pragma once

// Files that are not regular files where a program expects one (a FIFO, a
// link to a device), and a bounded wait for code that may block on them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>

namespace tv4::test {

inline void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed: " + path.string());
}

// Runs `fn` on a thread of its own and says whether it returned within
// `limit`. A reader still blocked on the FIFO `fifo` is then released (a
// writer opens and closes it), so that a failing test ends instead of hanging.
template <class Fn>
bool returns_within(std::chrono::milliseconds limit, const std::filesystem::path& fifo, Fn&& fn) {
  auto done = std::async(std::launch::async, std::forward<Fn>(fn));
  if (done.wait_for(limit) == std::future_status::ready) {
    done.get();
    return true;
  }
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  done.get();
  return false;
}

}  // namespace tv4::test
