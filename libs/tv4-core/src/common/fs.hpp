#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/io_error.hpp"

namespace tv4::fsio {

// Flushes a file to stable storage (F_FULLFSYNC where it exists, else fsync),
// retried while interrupted. Returns 0 or -1 with errno set.
int full_flush(int fd);

// The whole file as bytes (a directory fails with EISDIR).
std::expected<std::string, IoError> read_all(const std::filesystem::path& path);

}  // namespace tv4::fsio
