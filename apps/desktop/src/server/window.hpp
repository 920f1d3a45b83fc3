#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/locked.hpp"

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

// The first installed Chromium-family browser: the application bundles under
// /Applications and $HOME/Applications, then google-chrome, microsoft-edge,
// brave-browser and chromium as regular files in the PATH directories
// (directories searched in order).
std::optional<std::filesystem::path> find_chromium_browser();

// Arguments of an app-mode browser window. A browser run by root refuses to
// start inside its sandbox, so then "--no-sandbox" goes last.
std::vector<std::string> app_window_arguments(std::string_view url, int width, int height,
                                              const std::filesystem::path& profile_dir, bool as_root);

// The window's browser profile: ui-profile in the data directory.
std::filesystem::path app_window_profile(const std::filesystem::path& data_dir);

// Opens the UI address in an app-mode browser window with the profile of the
// data directory, else in the default browser through xdg-open. Never waits
// for the program and reports nothing.
void open_app_window(const std::string& url, int width, int height, const std::filesystem::path& data_dir);

// The process id at the end of a browser profile lock's target
// ("host-1234"), without checking that it lives.
std::optional<std::int32_t> singleton_lock_pid(std::string_view target);

// The live browser process that holds the window profile's lock.
std::optional<std::int32_t> find_app_window_browser(const std::filesystem::path& data_dir);

// Brings the process's top-level windows to the front through wmctrl, else
// xdotool, when installed; otherwise (or when neither finds a window) nothing.
void activate_app_pid(std::int32_t pid);

using FocusHook = app::Locked<std::function<void(std::string)>>;

// Calls the installed hook with the text, outside its lock; false when none
// is installed.
bool call_focus_hook(const FocusHook& hook, std::string_view text);

}  // namespace tv4::server
