#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv4::server {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

// 356 x 510 for the "tray" tab, 1180 x 760 for every other.
WindowSize window_size_for_tab(std::string_view tab);

// "http://127.0.0.1:{port}/?tab={tab}[&mode={mode}][&lang={lang}]"; values go
// in as given, without percent-encoding.
std::string build_ui_url(std::uint16_t port, std::string_view tab, std::optional<std::string_view> mode,
                         std::optional<std::string_view> lang);

// TV4_NO_BROWSER, trimmed and lower-cased, is "1", "true" or "yes".
bool browser_window_suppressed();

// The address with "shell=app" added unless it already carries it.
std::string app_window_address(std::string_view url);

// The first of google-chrome, microsoft-edge, brave-browser and chromium found
// as a regular file in a PATH directory (directories searched in order).
std::optional<std::filesystem::path> find_chromium_browser();

// Arguments of an app-mode browser window.
std::vector<std::string> app_window_arguments(std::string_view url, int width, int height,
                                              const std::filesystem::path& profile_dir);

// Opens the UI address in an app-mode browser window with its own profile
// (ui-profile under the data directory), else in the default browser through
// xdg-open. Never waits for the program and reports nothing.
void open_app_window(const std::string& url, int width, int height);

// Brings the process's window to the front where the desktop offers a way;
// nothing on this platform beyond the liveness check.
void activate_app_pid(int pid);

}  // namespace tv4::server
