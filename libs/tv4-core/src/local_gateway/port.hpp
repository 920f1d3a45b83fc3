#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tv4::local_gateway {

inline constexpr std::uint16_t kDefaultGatewayPort = 15790;

// The gateway port from the values of TV4_GATEWAY_PORT and TV4_LOCAL_PORT
// (nullopt: not set). The first one set decides; a value that is not a
// decimal number (one optional leading '+', no blanks) in 1..65535 gives the
// default port, without looking at the second one.
std::uint16_t gateway_port_from(std::optional<std::string_view> gateway_port,
                                std::optional<std::string_view> local_port);
// The same, read from the process environment.
std::uint16_t gateway_port();

}  // namespace tv4::local_gateway
