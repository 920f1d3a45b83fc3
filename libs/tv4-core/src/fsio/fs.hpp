#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "fsio/io_error.hpp"

namespace tv4::fsio {

// Flushes a file to stable storage (F_FULLFSYNC where it exists, else fsync),
// retried while interrupted. Returns 0 or -1 with errno set.
int full_flush(int fd);

// The whole file as bytes (a directory fails with EISDIR).
std::expected<std::string, IoError> read_all(const std::filesystem::path& path);

inline constexpr std::size_t kToolFileLimit = std::size_t{64} * 1024 * 1024;

// A file another program owns (a tool's configuration), links followed. It is
// opened without waiting, so a FIFO cannot hang the caller, and only a regular
// file of at most `max_bytes` is read: a FIFO, a device or a directory fails
// with kind InvalidInput, a larger file with kind InvalidData, both without
// reading it. A missing file fails with kind NotFound (code ENOENT).
std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes = kToolFileLimit);

// A temporary name tied to its target: ".<name>.<6 letters or digits>.tmp".
std::string temp_name_for(const std::filesystem::path& target);

// Removes the regular files of `dir` named like a temporary file of `target`
// (exactly the form of temp_name_for) whose modification time is at least
// `min_age` ago. A write killed half-way leaves such a file behind, and it may
// hold a key; younger ones may belong to a write still running. Links,
// directories and every other name stay. Errors are skipped silently.
void remove_stale_temps(const std::filesystem::path& dir, const std::filesystem::path& target,
                        std::chrono::seconds min_age = std::chrono::seconds(60));

// Writes `bytes` to a new temporary file in `dir` (created exclusively, never
// through a link, named by temp_name_for and retried on a clash), flushes it,
// gives it `mode` and renames it over `target`. Leftovers of earlier killed
// writes of the same target are removed first. On any failure the temporary
// file is removed and the target keeps its old content.
std::expected<void, IoError> replace_via_temp(const std::filesystem::path& target, std::string_view bytes,
                                              const std::filesystem::path& dir, unsigned mode = 0600);

}  // namespace tv4::fsio
