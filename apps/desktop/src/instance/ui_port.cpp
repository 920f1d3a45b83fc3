#include "instance/ui_port.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>

#include "app/text.hpp"
#include "instance/loopback_http.hpp"
#include "text/utf8.hpp"

namespace tv4::instance {

using namespace std::chrono_literals;

std::optional<std::uint16_t> read_ui_port(const std::filesystem::path& data_dir) {
  std::ifstream in(data_dir / "ui.port", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !text::is_valid_utf8(text)) return std::nullopt;
  const auto port = app::parse_u16(app::trim(text));
  if (!port || *port == 0) return std::nullopt;
  return port;
}

bool probe_healthz(std::uint16_t port) {
  if (port == 0) return false;
  auto conn = LoopbackConnection::connect(port, 60ms);
  if (!conn) return false;
  conn->set_timeouts(80ms, 60ms);
  if (!conn->send_all(
          fmt::format("GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port)))
    return false;
  const auto reply = conn->read_once(256);
  if (!reply) return false;
  // Invalid bytes would become U+FFFD and cannot form the ASCII status line.
  return reply->starts_with("HTTP/1.1 200") || reply->starts_with("HTTP/1.0 200");
}

}  // namespace tv4::instance
