#pragma once

#include <filesystem>

#include "main/start_options.hpp"

namespace tv4::main {

// A stand-in for the server role until the desktop server exists: holds the
// single-instance lock, serves /healthz and the wake route on 127.0.0.1,
// publishes D/ui.port and stops on SIGTERM or SIGINT. Returns the exit status.
int run_temporary_server(const StartOptions& options, const std::filesystem::path& data_dir);

}  // namespace tv4::main
