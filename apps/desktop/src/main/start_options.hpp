#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv4::main {

inline constexpr std::uint16_t kDefaultUiPort = 15791;

// What the command line and TV4_UI_PORT ask for.
struct StartOptions {
  std::string tab = "ask";
  std::optional<std::string> lang;
  std::uint16_t ui_port = kDefaultUiPort;
  std::optional<std::filesystem::path> data_dir;
  bool headless = false;
  bool no_window = false;
  bool daemon = false;
  bool no_gateway = false;
  bool help = false;

  bool operator==(const StartOptions&) const = default;
};

// The UI port given by a TV4_UI_PORT value (none: unset or not UTF-8).
std::uint16_t ui_port_from_env(const std::optional<std::string>& value);

// Reads the arguments after the program path; default_port is the UI port
// before any --port. Unrecognised arguments are ignored, later ones win.
StartOptions parse_start_options(const std::vector<std::string>& args, std::uint16_t default_port);

// The usage text that --help prints: every option and what it does.
std::string help_text();

// A process started without any of the server options is a launcher.
bool is_launcher(const StartOptions& options);

// One of "zh-TW", "zh", "ja", "ko", "ru", "en" for a locale value such as zh_CN.UTF-8.
std::optional<std::string> ui_lang_from_locale(std::string_view locale);

}  // namespace tv4::main
