/*
 * Reads whole files and replaces files through a temporary one, turning errno into IoError.
 * replace_via_temp creates the temporary file, sets its mode, writes, flushes with full_flush,
 * closes and renames, in that order. Flushing before the rename keeps the target name from
 * pointing to data not yet on disk.
 */
#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/utf8.hpp"

namespace tv4::fsio {

// On macOS a plain fsync may leave data in the drive's own cache; F_FULLFSYNC asks the drive to
// write it out.
int full_flush(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    int rc = ::fsync(fd);
#endif
    if (rc == 0 || errno != EINTR) return rc;
  }
}

std::expected<std::string, IoError> read_all(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        IoError::from_errno(errno, "failed to read " + runtime::decode_utf8_lossy(path.native())));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept first, because close may overwrite errno.
      int code = errno;
      ::close(fd);
      return std::unexpected(
          IoError::from_errno(code, "failed to read " + runtime::decode_utf8_lossy(path.native())));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<void, IoError> replace_via_temp(const std::filesystem::path& target, std::string_view bytes,
                                              const std::filesystem::path& dir,
                                              const std::function<std::string()>& temp_name, unsigned mode) {
  std::filesystem::path tmp;
  int fd = -1;
  // Only a name clash leads to another try, up to 100 in all, so temp_name should give a new name
  // on each call.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / temp_name();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return std::unexpected(
          IoError::from_errno(errno, "failed to create a temporary file in " + dir.string()));
    }
  }
  if (fd < 0) {
    return std::unexpected(
        IoError::from_errno(EEXIST, "failed to create a temporary file in " + dir.string()));
  }

  // The error code arrives by value, before close and unlink can change errno. Use this only while
  // fd is open: the failure paths from close onwards unlink by themselves, since a second close
  // could hit a reused descriptor.
  auto fail = [&](int code, std::string_view what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(code, std::string(what) + " " + tmp.string()));
  };
  // umask may have narrowed the creation mode; set the wanted one explicitly.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno, "failed to set the mode of");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "failed to write");
    }
    // write may take fewer bytes than asked, so the next round goes on from here.
    done += static_cast<std::size_t>(n);
  }
  if (full_flush(fd) != 0) return fail(errno, "failed to flush");
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(code, "failed to close " + tmp.string()));
  }
  // The rename swaps the file in one step, but needs dir on the target's file system; otherwise it
  // fails with EXDEV.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(
        IoError::from_errno(code, "failed to rename " + tmp.string() + " to " + target.string()));
  }
  return {};
}

}  // namespace tv4::fsio
