/*
 * Picks the gateway port from two environment variables, falling back to the default. The choice
 * itself is kept apart from reading the environment, so it can be run on given values.
 */
#include "local_gateway/port.hpp"

#include <cstdlib>
#include <string>

#include "local_gateway/text.hpp"

namespace tv4::local_gateway {

namespace {

bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 means 2, while a stray continuation byte such
    // as 0x80 gives 0 and fails.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += len;
  }
  return true;
}

// An environment value that is set and valid text.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  // Text that is not UTF-8 counts as not set, so the other variable may still decide.
  if (v == nullptr || !is_utf8(v)) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

std::uint16_t gateway_port_from(std::optional<std::string_view> gateway_port,
                                std::optional<std::string_view> local_port) {
  const auto value = gateway_port ? gateway_port : local_port;
  if (!value) return kDefaultGatewayPort;
  const auto n = parse_unsigned(*value);
  // Checked before the cast, which would turn 65537 into 1.
  if (!n || *n == 0 || *n > 65535) return kDefaultGatewayPort;
  return static_cast<std::uint16_t>(*n);
}

std::uint16_t gateway_port() {
  return gateway_port_from(env_text("TV4_GATEWAY_PORT"), env_text("TV4_LOCAL_PORT"));
}

}  // namespace tv4::local_gateway
