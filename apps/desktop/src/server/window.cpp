#include "server/window.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "app/process.hpp"
#include "app/text.hpp"
#include "state/data_dir.hpp"

namespace tv4::server {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> find_on_path(const std::vector<std::string_view>& names) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  const std::string_view dirs(path);
  std::size_t i = 0;
  while (i <= dirs.size()) {
    std::size_t end = dirs.find(':', i);
    if (end == std::string_view::npos) end = dirs.size();
    const std::string_view dir = dirs.substr(i, end - i);
    if (!dir.empty()) {
      for (const auto name : names) {
        fs::path candidate = fs::path(std::string(dir)) / std::string(name);
        std::error_code ec;
        if (fs::is_regular_file(candidate, ec)) return candidate;
      }
    }
    i = end + 1;
  }
  return std::nullopt;
}

}  // namespace

WindowSize window_size_for_tab(std::string_view tab) {
  if (tab == "tray") return {356, 510};
  return {1180, 760};
}

std::string build_ui_url(std::uint16_t port, std::string_view tab, std::optional<std::string_view> mode,
                         std::optional<std::string_view> lang) {
  std::string url = fmt::format("http://127.0.0.1:{}/?tab={}", port, tab);
  if (mode) url += fmt::format("&mode={}", *mode);
  if (lang) url += fmt::format("&lang={}", *lang);
  return url;
}

bool browser_window_suppressed() {
  const auto value = app::env_utf8("TV4_NO_BROWSER");
  if (!value) return false;
  std::string v(app::trim(*value));
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "1" || v == "true" || v == "yes";
}

std::string app_window_address(std::string_view url) {
  std::string out(url);
  if (url.find("shell=app") != std::string_view::npos) return out;
  out += url.find('?') != std::string_view::npos ? "&shell=app" : "?shell=app";
  return out;
}

std::optional<fs::path> find_chromium_browser() {
  return find_on_path({"google-chrome", "microsoft-edge", "brave-browser", "chromium"});
}

std::vector<std::string> app_window_arguments(std::string_view url, int width, int height,
                                              const fs::path& profile_dir) {
  return {
      fmt::format("--app={}", app_window_address(url)),
      fmt::format("--window-size={},{}", width, height),
      fmt::format("--user-data-dir={}", profile_dir.string()),
      "--no-first-run",
      "--no-default-browser-check",
  };
}

void open_app_window(const std::string& url, int width, int height) {
  if (browser_window_suppressed()) return;
  const fs::path profile = state::resolve_data_dir() / "ui-profile";
  std::error_code ec;
  fs::create_directories(profile, ec);
  if (auto browser = find_chromium_browser()) {
    if (app::spawn_detached(*browser, app_window_arguments(url, width, height, profile))) return;
  }
  // The default browser, as the desktop's own opener does it.
  if (auto opener = find_on_path({"xdg-open"})) (void)app::spawn_detached(*opener, {url});
}

void activate_app_pid(int pid) {
  if (pid < 1 || ::kill(pid, 0) != 0) return;
  // X11 and Wayland offer no portable way for another process to raise a
  // window; the browser raises its own window when it is started again.
}

}  // namespace tv4::server
