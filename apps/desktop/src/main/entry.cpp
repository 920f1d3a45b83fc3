#include "main/entry.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "app/log.hpp"
#include "app/process.hpp"
#include "app/text.hpp"
#include "main/data_dir_move.hpp"
#include "main/launcher.hpp"
#include "main/server_role.hpp"
#include "main/start_options.hpp"
#include "main/translocation.hpp"
#include "platform/locations.hpp"
#include "server/window.hpp"
#include "state/data_dir.hpp"

namespace tv4::main {

namespace {

// --data-dir, else TV4_DATA_DIR, else the system's own place, where a folder
// left by earlier builds moves first.
std::filesystem::path chosen_data_dir(const StartOptions& options) {
  if (options.data_dir) return *options.data_dir;
  if (auto env = state::data_dir_from_env()) return *env;
  DataDirChoice choice = settle_data_dir(platform::default_data_dir(), platform::legacy_data_dir());
  for (const std::string& note : choice.notes) app::log_warning(note);
  return choice.dir;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const StartOptions options = parse_start_options(args, ui_port_from_env(app::env_utf8("TV4_UI_PORT")));
  if (options.help) {
    // Asking for help must not wake or start anything.
    std::fputs(help_text().c_str(), stdout);
    return 0;
  }
  const server::WindowSize size = server::window_size_for_tab(options.tab);
  const std::filesystem::path data_dir = chosen_data_dir(options);

  if (!options.headless && !options.daemon) {
    if (handle_app_translocation(data_dir, args, system_translocation_platform()) ==
        TranslocationOutcome::Relaunched)
      return 0;
  }
  if (is_launcher(options)) {
    run_launcher(options, data_dir, size, app::current_executable(), system_window_actions(data_dir));
    return 0;
  }
  return run_server_role(options, data_dir);
}

}  // namespace tv4::main
