#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fsio/io_error.hpp"

namespace tv4::app {

// Child processes are always started from an argument vector (never through a
// shell); argv[0] is the program path. They inherit the environment.

// Starts the program with standard input, output and error on the null device
// and returns its pid without waiting. With new_session the child calls setsid
// before the program is loaded; a failure there fails the start.
std::expected<pid_t, fsio::IoError> spawn_detached(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   bool new_session = false);

struct ExitResult {
  // Exit status, or -1 when the child was ended by a signal.
  int status = -1;
  // Standard output when it was captured.
  std::string out;
};

// Runs the program to its end; standard input and error are the null device,
// standard output too unless capture_stdout is set.
std::expected<ExitResult, fsio::IoError> run_and_wait(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      bool capture_stdout);

// The path of the running executable.
std::optional<std::filesystem::path> current_executable();

}  // namespace tv4::app
