#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fsio/io_error.hpp"
#include "http/async.hpp"
#include "http/message.hpp"

namespace tv4::app_state {
struct AppState;
}

namespace tv4::server {

// Creates or truncates the file (new files get 0666 minus the umask).
std::expected<void, fsio::IoError> write_text_file(const std::filesystem::path& path, std::string text);

// The four lines of the start script: zsh login shebang, cd into the working
// folder, the shims directory appended to PATH, the tool's command.
std::string terminal_script(const std::filesystem::path& work_dir, const std::filesystem::path& shims_dir,
                            std::string_view command);

// The terminal programs tried in order, each with the option that makes it
// run a command.
struct TerminalProgram {
  std::string_view name;
  std::string_view run_option;
};
inline constexpr TerminalProgram kTerminalPrograms[] = {
    {"x-terminal-emulator", "-e"}, {"gnome-terminal", "--"}, {"konsole", "-e"}, {"xterm", "-e"}};

// The terminal's arguments: the script itself when zsh exists (its first line
// names it), else the script run by the user's login shell.
std::vector<std::string> terminal_arguments(const TerminalProgram& terminal,
                                            const std::filesystem::path& script, bool zsh_present,
                                            const std::string& login_shell);

// Writes data_dir/"run-<command>.command" (mode 0700) and opens a terminal
// window on it. Nothing on success, else the text naming the failed step.
std::optional<std::string> launch_tool_terminal(const std::filesystem::path& data_dir,
                                                const std::string& tool);

// POST /api/open-terminal.
http::Task<http::Response> open_terminal(app_state::AppState state, http::Request req);

}  // namespace tv4::server
