#include "server/open_in_browser.hpp"

#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <thread>

#include "app/process.hpp"
#include "own_endpoint/host_tools.hpp"
#include "server/window.hpp"

namespace tv4::server {

bool start_and_forget(const std::string& program, const std::vector<std::string>& args) {
  std::filesystem::path path = program;
  if (program.find('/') == std::string::npos) {
    const std::array<std::string_view, 1> names{program};
    auto found = own_endpoint::find_tool_on_path(names);
    if (!found) return false;
    path = *found;
  }
  auto pid = app::spawn_detached(path, args);
  if (!pid) return false;
  std::thread([p = *pid] {
    int status = 0;
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

void open_in_browser(const std::string& url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return;
  if (browser_window_suppressed()) return;
  (void)start_and_forget("xdg-open", {url});
}

}  // namespace tv4::server
