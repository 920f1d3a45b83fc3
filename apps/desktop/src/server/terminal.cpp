/*
 * Opens a terminal window that runs one of two known command-line tools. A request is validated,
 * then a blocking job writes a small start script, makes it executable and hands it to the first
 * terminal program found on PATH. Failures travel back as text: an empty optional means success,
 * and open_terminal turns a text into "ok": false with a note instead of an HTTP error. The steps
 * in launch_tool_terminal depend on their order, since the script needs its folder and must be
 * executable before the terminal starts.
 */
#include "server/terminal.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/process.hpp"
#include "app_state/app_state.hpp"
#include "blueprint/shim.hpp"
#include "cli_path/cli_path.hpp"
#include "own_endpoint/host_tools.hpp"
#include "server/guard.hpp"
#include "server/replies.hpp"
#include "text/utf8.hpp"

namespace tv4::server {

namespace fs = std::filesystem;

namespace {

// A terminal that is still running after this long has opened its window
// (xterm and konsole stay in the foreground until it closes).
constexpr std::chrono::milliseconds kExitWatch{1500};

std::string lossy(const fs::path& p) { return text::decode_utf8_lossy(p.native()); }

// Takes SHELL, then the password database, then /bin/sh. An empty or relative value is passed
// over, because its first character is not a slash.
std::string login_shell() {
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && shell[0] == '/') return shell;
  if (const passwd* pw = ::getpwuid(::getuid());
      pw != nullptr && pw->pw_shell != nullptr && pw->pw_shell[0] == '/')
    return pw->pw_shell;
  return "/bin/sh";
}

// Decodes a raw wait status: exit code 1 gives "exit status: 1", and death by signal 9 gives
// "signal: 9".
std::string exit_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Starts the terminal and watches it for a moment: an early failure is
// reported, a terminal still running is left to a reaper thread.
std::optional<std::string> start_terminal(const TerminalProgram& terminal, const fs::path& program,
                                          const std::vector<std::string>& args) {
  auto pid = app::spawn_detached(program, args, /*new_session=*/true);
  if (!pid) return "failed to open " + std::string(terminal.name) + ": " + pid.error().message();
  const auto deadline = std::chrono::steady_clock::now() + kExitWatch;
  while (true) {
    int status = 0;
    const pid_t r = ::waitpid(*pid, &status, WNOHANG);
    if (r == *pid) {
      // A quick exit with 0 is a success: gnome-terminal, for one, hands the window to a server
      // process and returns.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
      return std::string(terminal.name) + " exited with " + exit_text(status);
    }
    // The child can no longer be waited for, so its outcome is unknown and counts as opened. An
    // interrupted call falls through to the next poll.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Takes the pid by value because this function returns at once. Without the wait, the closed
  // terminal would stay a zombie while the server runs.
  std::thread([p = *pid] {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

// The result goes unquoted into the script and into its file name, so it must stay a fixed word
// and not text from the request.
std::optional<std::string> command_for(std::string_view tool) {
  if (tool == "claude") return "claude";
  if (tool == "codex") return "codex";
  return std::nullopt;
}

}  // namespace

std::expected<void, fsio::IoError> write_text_file(const fs::path& path, std::string text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fsio::IoError::from_errno(errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    // A write may take only part of the data: if 60 of 100 bytes go out, the next round sends the
    // remaining 40.
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(fsio::IoError::from_errno(e));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(fsio::IoError::from_errno(errno));
  return {};
}

std::string terminal_script(const fs::path& work_dir, const fs::path& shims_dir, std::string_view command) {
  std::string s = "#!/bin/zsh -l\n";
  s += "cd " + blueprint::shell_single_quote(lossy(work_dir)) + "\n";
  // Double quotes let the shell expand $PATH, while the directory is escaped to stay literal.
  // Being last, the shims are found only for commands that no earlier directory provides.
  s += "export PATH=\"$PATH:" + cli_path::escape_double_quoted(lossy(shims_dir)) + "\"\n";
  s += std::string(command) + "\n";
  return s;
}

std::vector<std::string> terminal_arguments(const TerminalProgram& terminal, const fs::path& script,
                                            bool zsh_present, const std::string& shell) {
  std::vector<std::string> args{std::string(terminal.run_option)};
  // Without zsh the shebang cannot be executed, so the shell gets the script as an argument and
  // reads that line as a comment. For xterm this gives "-e /bin/bash -l script" instead of "-e
  // script".
  if (!zsh_present) {
    args.push_back(shell);
    args.push_back("-l");
  }
  args.push_back(script.string());
  return args;
}

std::optional<std::string> launch_tool_terminal(const fs::path& data_dir, const std::string& tool) {
  const auto command = command_for(tool);
  if (!command) return "unknown tool: " + tool;
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return "failed to create data dir: " + ec.message();

  const char* home_env = std::getenv("HOME");
  if (home_env == nullptr || home_env[0] == '\0') return "home directory not found";
  const fs::path home = home_env;
  fs::path work_dir = home / "ai-workspace";
  fs::create_directories(work_dir, ec);
  // The workspace folder is optional: if it cannot be created or is not a directory, the script
  // starts in the home folder.
  if (ec || !fs::is_directory(work_dir, ec)) work_dir = home;

  const fs::path script = data_dir / ("run-" + *command + ".command");
  const fs::path shims = data_dir / "sandbox" / "shims";
  if (auto w = write_text_file(script, terminal_script(work_dir, shims, *command)); !w)
    return "failed to write " + script.string() + ": " + w.error().message();
  // Needed on every launch path, since a file newly created with 0666 has no execute bit.
  if (::chmod(script.c_str(), 0700) != 0)
    return "failed to chmod " + script.string() + ": " + fsio::IoError::from_errno(errno).message();

  for (const TerminalProgram& terminal : kTerminalPrograms) {
    const std::array<std::string_view, 1> names{terminal.name};
    const auto program = own_endpoint::find_tool_on_path(names);
    if (!program) continue;
    std::error_code zec;
    const bool zsh = fs::exists("/bin/zsh", zec);
    // Only the first terminal found is tried; if it fails, its error is returned and the rest of
    // the list is not used.
    return start_terminal(terminal, *program, terminal_arguments(terminal, script, zsh, login_shell()));
  }
  return "failed to open a terminal: none of x-terminal-emulator, gnome-terminal, konsole or xterm is on "
         "PATH";
}

http::Task<http::Response> open_terminal(app_state::AppState state, http::Request req) {
  static const JsonShape kShape = JsonShape::flat({"tool"});
  auto body = extract_json(req, kShape);
  if (!body) co_return std::move(body.error());
  RecordReader r(*body, "struct OpenTerminalPayload");
  const auto tool = r.required_string("tool");
  if (!r.ok()) co_return shape_refusal(*r.error());
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return http::Response::empty(status);
  // Repeats the lookup done in launch_tool_terminal so that an unknown tool gets a 400 before any
  // folder or script is created.
  if (!command_for(*tool)) co_return http::Response::empty(400);

  std::optional<std::string> note;
  std::optional<std::string> job_error;
  const fs::path data_dir = state.data_dir;
  try {
    // Runs as a blocking job because the launch writes files and sleeps between polls. The
    // captured locals stay valid while the coroutine is suspended here.
    co_await http::run_blocking([&] { note = launch_tool_terminal(data_dir, *tool); });
  } catch (const std::exception& e) {
    job_error = std::string("terminal launch task failed: ") + e.what();
  }
  if (job_error) note = std::move(job_error);
  nlohmann::ordered_json out;
  out["ok"] = !note.has_value();
  if (note) out["note"] = *note;
  co_return json_reply_body(out);
}

}  // namespace tv4::server
