#include "common/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/utf8.hpp"

namespace tv4::fsio {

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

}  // namespace tv4::fsio
