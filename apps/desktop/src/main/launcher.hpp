#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fsio/io_error.hpp"
#include "main/hand_off.hpp"
#include "main/start_options.hpp"
#include "server/window.hpp"

namespace tv4::main {

// The background server's arguments: --daemon, --port, then --lang,
// --data-dir and --no-gateway when the launcher was given them.
std::vector<std::string> daemon_arguments(const StartOptions& options);

// Starts the executable as a background server in a new session with its
// standard streams on the null device; never waits for it.
std::expected<pid_t, fsio::IoError> spawn_daemon(const std::filesystem::path& executable,
                                                 const StartOptions& options);

// The launcher role: hand over to a running instance, or start a server, wait
// for its health and open the window. executable is this program's path.
void run_launcher(const StartOptions& options, const std::filesystem::path& data_dir, server::WindowSize size,
                  const std::optional<std::filesystem::path>& executable, const WindowActions& actions);

}  // namespace tv4::main
