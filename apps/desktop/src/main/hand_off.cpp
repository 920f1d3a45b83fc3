#include "main/hand_off.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "app/text.hpp"
#include "instance/loopback_http.hpp"
#include "instance/ui_port.hpp"
#include "text/utf8.hpp"

namespace tv4::main {

using namespace std::chrono_literals;

namespace {

// More than any wake reply needs; a peer that streams endlessly is cut off.
constexpr std::size_t kMaxWakeReply = 64 * 1024;

bool is_status(std::string_view head, std::string_view code) {
  return head.starts_with(fmt::format("HTTP/1.1 {}", code)) ||
         head.starts_with(fmt::format("HTTP/1.0 {}", code));
}

}  // namespace

WindowActions system_window_actions(const std::filesystem::path& data_dir) {
  return {.open = [data_dir](const std::string& url, int w,
                             int h) { server::open_app_window(url, w, h, data_dir); },
          .activate = [](int pid) { server::activate_app_pid(pid); }};
}

std::uint16_t ui_port_or(const std::filesystem::path& data_dir, std::uint16_t fallback) {
  return instance::read_ui_port(data_dir).value_or(fallback);
}

void open_window_for_port(std::uint16_t port, std::string_view tab, const std::optional<std::string>& lang,
                          server::WindowSize size, const WindowActions& actions) {
  actions.open(server::build_ui_url(port, tab, std::nullopt, lang), size.width, size.height);
}

std::string wake_path_for_tab(std::string_view tab) {
  std::string kept;
  for (const char c : tab) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == ':' || c == '_';
    if (keep) kept += c;
  }
  if (kept.empty()) return "/api/window/wake";
  return "/api/window/wake?tab=" + kept;
}

WakeReaction react_to_wake_reply(std::string_view raw_reply) {
  const std::string text = text::decode_utf8_lossy(raw_reply);
  const std::size_t crlf = text.find("\r\n\r\n"), lf = text.find("\n\n");
  std::string_view head = text, body;
  if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
    head = std::string_view(text).substr(0, crlf);
    body = std::string_view(text).substr(crlf + 4);
  } else if (lf != std::string::npos) {
    head = std::string_view(text).substr(0, lf);
    body = std::string_view(text).substr(lf + 2);
  }
  if (is_status(head, "204")) return {};
  if (!is_status(head, "200")) return {.kind = WakeReaction::Kind::OpenWindow};

  const auto json = nlohmann::json::parse(app::trim(body), nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return {};
  const auto action = json.find("action");
  if (action == json.end() || !action->is_string()) return {};
  const auto& name = action->get_ref<const std::string&>();
  if (name == "needs_launch") return {.kind = WakeReaction::Kind::OpenWindow};
  if (name != "focus_pid") return {};
  const auto pid = json.find("pid");
  if (pid == json.end()) return {};
  if (pid->is_number_unsigned()) {
    const auto v = pid->get<std::uint64_t>();
    if (v >= 1 && v <= 2147483647) return {.kind = WakeReaction::Kind::Activate, .pid = static_cast<int>(v)};
  } else if (pid->is_number_integer()) {
    const auto v = pid->get<std::int64_t>();
    if (v >= 1 && v <= 2147483647) return {.kind = WakeReaction::Kind::Activate, .pid = static_cast<int>(v)};
  }
  return {};
}

void hand_off_to_running_instance(const std::filesystem::path& data_dir, std::uint16_t ui_port,
                                  std::string_view tab, const std::optional<std::string>& lang,
                                  server::WindowSize size, const WindowActions& actions) {
  std::uint16_t port = ui_port_or(data_dir, ui_port);
  bool healthy = instance::probe_healthz(port);
  for (int attempt = 0; !healthy && attempt < 100; ++attempt) {
    port = ui_port_or(data_dir, ui_port);
    healthy = instance::probe_healthz(port);
    if (!healthy) std::this_thread::sleep_for(25ms);
  }
  if (!healthy) port = ui_port_or(data_dir, ui_port);

  const auto open = [&] { open_window_for_port(port, tab, lang, size, actions); };
  if (port == 0) return open();
  std::string reply;
  {
    auto conn = instance::LoopbackConnection::connect(port, 180ms);
    if (!conn) return open();
    conn->set_timeouts(300ms, 150ms);
    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", wake_path_for_tab(tab), port);
    if (!conn->send_all(request)) return open();
    reply = conn->read_until_close(kMaxWakeReply);
  }
  const WakeReaction reaction = react_to_wake_reply(reply);
  switch (reaction.kind) {
    case WakeReaction::Kind::Done: break;
    case WakeReaction::Kind::OpenWindow: open(); break;
    case WakeReaction::Kind::Activate: actions.activate(reaction.pid); break;
  }
}

}  // namespace tv4::main
