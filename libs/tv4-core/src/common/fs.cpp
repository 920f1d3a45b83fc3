#include "common/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace tv4::fsio
