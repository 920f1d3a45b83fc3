#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/io_error.hpp"

namespace tv4::fsio {

// Flushes a file to stable storage (F_FULLFSYNC where it exists, else fsync),
// retried while interrupted. Returns 0 or -1 with errno set.
int full_flush(int fd);

// The whole file as bytes (a directory fails with EISDIR).
std::expected<std::string, IoError> read_all(const std::filesystem::path& path);

// Writes `bytes` to a new temporary file in `dir` (created exclusively, never
// through a link, named by `temp_name` and retried on a clash), flushes it,
// gives it `mode` and renames it over `target`. On any failure the temporary
// file is removed and the target keeps its old content.
std::expected<void, IoError> replace_via_temp(const std::filesystem::path& target, std::string_view bytes,
                                              const std::filesystem::path& dir,
                                              const std::function<std::string()>& temp_name,
                                              unsigned mode = 0600);

}  // namespace tv4::fsio
