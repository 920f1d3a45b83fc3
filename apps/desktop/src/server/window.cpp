#include "server/window.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <thread>

#include "app/process.hpp"
#include "app/text.hpp"
#include "platform/locations.hpp"
#include "runtime/process.hpp"
#include "text/utf8.hpp"

namespace tv4::server {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct BrowserRow {
  const char* bundle;
  const char* executable;
  const char* command;  // the name of its launcher on PATH
};

constexpr BrowserRow kBrowsers[] = {
    {"Google Chrome.app", "Google Chrome", "google-chrome"},
    {"Microsoft Edge.app", "Microsoft Edge", "microsoft-edge"},
    {"Brave Browser.app", "Brave Browser", "brave-browser"},
    {"Chromium.app", "Chromium", "chromium"},
};

// A window manager call that hangs must not hold anybody up for long.
constexpr auto kDesktopToolLimit = 2000ms;

bool regular_file_at(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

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
        if (regular_file_at(candidate)) return candidate;
      }
    }
    i = end + 1;
  }
  return std::nullopt;
}

// Started programs are not waited for, but a long-running server must not
// collect them as zombies once they end.
bool start_unwaited(const fs::path& program, const std::vector<std::string>& args) {
  auto pid = app::spawn_detached(program, args);
  if (!pid) return false;
  try {
    std::thread([p = *pid] {
      while (::waitpid(p, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the finished program stays a zombie until we exit.
  }
  return true;
}

std::vector<std::string> words(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(std::move(w));
  return out;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(std::move(l));
  }
  return out;
}

std::optional<std::string> run_tool(const fs::path& program, std::vector<std::string> args) {
  runtime::CommandSpec cmd(program.string());
  cmd.args = std::move(args);
  auto out = runtime::run_with_timeout(cmd, kDesktopToolLimit);
  if (!out || out->exit_code != 0) return std::nullopt;
  return out->stdout_text;
}

// "wmctrl -l -p" lists the managed windows as "id desktop pid host title".
bool activate_with_wmctrl(const fs::path& wmctrl, std::int32_t pid) {
  const auto listing = run_tool(wmctrl, {"-l", "-p"});
  if (!listing) return false;
  const std::string wanted = std::to_string(pid);
  bool any = false;
  for (const auto& line : lines(*listing)) {
    const auto w = words(line);
    if (w.size() < 3 || w[2] != wanted || !w[0].starts_with("0x")) continue;
    any = run_tool(wmctrl, {"-i", "-a", w[0]}).has_value() || any;
  }
  return any;
}

bool activate_with_xdotool(const fs::path& xdotool, std::int32_t pid) {
  const auto found = run_tool(xdotool, {"search", "--onlyvisible", "--pid", std::to_string(pid)});
  if (!found) return false;
  bool any = false;
  for (const auto& line : lines(*found)) {
    const auto w = words(line);
    if (w.size() != 1 || w[0].find_first_not_of("0123456789") != std::string::npos) continue;
    any = run_tool(xdotool, {"windowactivate", w[0]}).has_value() || any;
  }
  return any;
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
  // Application bundles exist only on macOS; elsewhere the browser is a
  // program on PATH.
  std::vector<fs::path> roots;
  if (platform::current_os() == platform::Os::macos) {
    roots.emplace_back("/Applications");
    roots.push_back(platform::home_dir() / "Applications");
  }
  for (const auto& root : roots) {
    for (const auto& row : kBrowsers) {
      fs::path candidate = root / row.bundle / "Contents" / "MacOS" / row.executable;
      if (regular_file_at(candidate)) return candidate;
    }
  }
  std::vector<std::string_view> commands;
  for (const auto& row : kBrowsers) commands.push_back(row.command);
  return find_on_path(commands);
}

std::vector<std::string> app_window_arguments(std::string_view url, int width, int height,
                                              const fs::path& profile_dir, bool as_root) {
  std::vector<std::string> args{
      fmt::format("--app={}", app_window_address(url)),
      fmt::format("--window-size={},{}", width, height),
      fmt::format("--user-data-dir={}", profile_dir.string()),
      "--no-first-run",
      "--no-default-browser-check",
  };
  if (as_root) args.emplace_back("--no-sandbox");
  return args;
}

fs::path app_window_profile(const fs::path& data_dir) { return data_dir / "ui-profile"; }

void open_app_window(const std::string& url, int width, int height, const fs::path& data_dir) {
  if (browser_window_suppressed()) return;
  std::error_code ec;
  // Absolute, so the browser and a later wake agree on it whatever their
  // working directories.
  fs::path profile = fs::absolute(app_window_profile(data_dir), ec);
  if (ec) profile = app_window_profile(data_dir);
  fs::create_directories(profile, ec);
  if (auto browser = find_chromium_browser()) {
    if (start_unwaited(*browser, app_window_arguments(url, width, height, profile, ::geteuid() == 0))) return;
  }
  // The default browser, as the desktop's own opener does it.
  if (auto opener = find_on_path({"xdg-open"})) (void)start_unwaited(*opener, {url});
}

std::optional<std::int32_t> singleton_lock_pid(std::string_view target) {
  const std::string text = text::decode_utf8_lossy(target);
  const auto dash = text.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string_view digits = app::trim(std::string_view(text).substr(dash + 1));
  // The tail holds no "-" after the split, so only a "+" sign can appear.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::int32_t> find_app_window_browser(const fs::path& data_dir) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(app_window_profile(data_dir) / "SingletonLock", ec);
  if (ec) return std::nullopt;
  const auto pid = singleton_lock_pid(target.native());
  // 0 and negative ids name process groups for the null signal, not a browser.
  if (!pid || *pid < 1 || ::kill(*pid, 0) != 0) return std::nullopt;
  return pid;
}

void activate_app_pid(std::int32_t pid) {
  if (pid < 1 || ::kill(pid, 0) != 0) return;
  if (auto wmctrl = find_on_path({"wmctrl"}); wmctrl && activate_with_wmctrl(*wmctrl, pid)) return;
  if (auto xdotool = find_on_path({"xdotool"})) (void)activate_with_xdotool(*xdotool, pid);
}

bool call_focus_hook(const FocusHook& hook, std::string_view text) {
  auto fn = hook.get();
  if (!fn) return false;
  fn(std::string(text));
  return true;
}

}  // namespace tv4::server
