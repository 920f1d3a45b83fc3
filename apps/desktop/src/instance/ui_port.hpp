#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace tv4::instance {

// The port in D/ui.port; none when the file is missing, unreadable, not a
// number or 0.
std::optional<std::uint16_t> read_ui_port(const std::filesystem::path& data_dir);

// True when a server on 127.0.0.1:port answers GET /healthz with status 200.
// Bounded: 60 ms to connect, 80 ms to read.
bool probe_healthz(std::uint16_t port);

}  // namespace tv4::instance
