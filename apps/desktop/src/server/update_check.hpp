#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/async.hpp"
#include "http/message.hpp"
#include "platform/locations.hpp"

namespace tv4::server {

// The vendor's addresses besides the download host, which comes from the
// endpoint settings (this system's manifest lives at
// "/download/{kUpdateChannel}/manifest.json").
inline constexpr std::string_view kVendorWebOrigin = "https://tolvane.com";
inline constexpr std::string_view kVendorCodeOrg = "https://github.com/tolvane/";
inline constexpr std::string_view kVendorRepository = "https://github.com/tolvane/tolvane-desktop";
// The platform the reply names, and the part of the vendor's addresses that
// picks this system's builds and install script.
inline constexpr std::string_view kUpdatePlatform = platform::current_os() == platform::Os::macos ? "macos"
                                                    : platform::current_os() == platform::Os::windows
                                                        ? "windows"
                                                        : "linux";
inline constexpr std::string_view kUpdateChannel = platform::current_os() == platform::Os::macos ? "mac"
                                                   : platform::current_os() == platform::Os::windows
                                                       ? "windows"
                                                       : "linux";

// Trimmed, leading "v"/"V" removed, cut before "-" or "+", then up to three
// dot-separated decimal parts (missing ones are 0). None when a part is not
// a number.
std::optional<std::array<std::uint64_t, 3>> parse_version_triple(std::string_view text);

// GET /api/update/check: always 200; failures are reported inside the reply.
http::Task<http::Response> check_update();

}  // namespace tv4::server
