#include "main/launcher.hpp"

#include <fmt/format.h>

#include <thread>

#include "app/process.hpp"
#include "instance/ui_port.hpp"
#include "main/instance_lock.hpp"

namespace tv4::main {

using namespace std::chrono_literals;

std::vector<std::string> daemon_arguments(const StartOptions& o) {
  std::vector<std::string> args = {"--daemon", fmt::format("--port={}", o.ui_port)};
  if (o.lang) args.push_back(fmt::format("--lang={}", *o.lang));
  if (o.data_dir) args.push_back(fmt::format("--data-dir={}", o.data_dir->string()));
  if (o.no_gateway) args.push_back("--no-gateway");
  return args;
}

std::expected<pid_t, fsio::IoError> spawn_daemon(const std::filesystem::path& executable,
                                                 const StartOptions& o) {
  return app::spawn_detached(executable, daemon_arguments(o), /*new_session=*/true);
}

void run_launcher(const StartOptions& o, const std::filesystem::path& data_dir, server::WindowSize size,
                  const std::optional<std::filesystem::path>& executable, const WindowActions& actions) {
  {
    LockResult lock = acquire_instance_lock(data_dir / "tolvane.lock");
    if (lock.busy) return hand_off_to_running_instance(data_dir, o.ui_port, o.tab, o.lang, size, actions);
    // Released here: the server about to start takes the lock itself.
  }
  if (executable && spawn_daemon(*executable, o)) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::uint16_t port = ui_port_or(data_dir, o.ui_port);
      if (instance::probe_healthz(port)) return open_window_for_port(port, o.tab, o.lang, size, actions);
      std::this_thread::sleep_for(25ms);
    }
  }
  open_window_for_port(ui_port_or(data_dir, o.ui_port), o.tab, o.lang, size, actions);
}

}  // namespace tv4::main
