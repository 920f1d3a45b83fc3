#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tv4::main {

// D/ui.port: the port and "\n", through ui.port.tmp and a rename; written
// directly when that fails. Creates D first. Errors are ignored.
void write_ui_port(const std::filesystem::path& data_dir, std::uint16_t port);

// desktop_ui.json with port, url, token and gateway_port. It holds the UI
// token: opened without following a symbolic link, created 0600, and an
// existing file is set to 0600 before anything is written. False on failure.
bool write_desktop_ui_json(const std::filesystem::path& path, std::uint16_t port, std::string_view token,
                           std::uint16_t gateway_port);

// The language of the launch event: the option when it normalises, else the
// first of TV4_UI_LANG, LC_ALL, LC_MESSAGES, LANG that does, else "en".
// `env` gives a variable's value when set and valid UTF-8.
std::string pick_ui_lang(const std::optional<std::string>& option,
                         const std::function<std::optional<std::string>(const char*)>& env);

}  // namespace tv4::main
