#pragma once

namespace tv4::fsio {

// Flushes a file to stable storage (F_FULLFSYNC where it exists, else fsync),
// retried while interrupted. Returns 0 or -1 with errno set.
int full_flush(int fd);

}  // namespace tv4::fsio
