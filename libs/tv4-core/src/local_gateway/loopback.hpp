#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tv4::local_gateway {

// Whether a URL (a missing scheme counts as http://) points at this machine:
// localhost, 127.0.0.1, ::1, 0.0.0.0 or any 127.* host. Unparsable: false.
bool is_loopback_url(std::string_view text);

// A TCP connection to 127.0.0.1:port completed within the limit; closed at
// once, nothing sent.
bool loopback_port_open(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace tv4::local_gateway
