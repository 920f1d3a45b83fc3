#include "main/server_role.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <system_error>
#include <thread>

#include "app/log.hpp"
#include "app/text.hpp"
#include "blueprint/executor.hpp"
#include "endpoints/endpoint_settings.hpp"
#include "local_gateway/port.hpp"
#include "main/gateway_token.hpp"
#include "main/instance_lock.hpp"
#include "main/run.hpp"
#include "main/start_state.hpp"
#include "own_endpoint/host_tools.hpp"
#include "relay_doctor/startup_state.hpp"
#include "shell_path/shell_path.hpp"
#include "snapshot_store/store.hpp"
#include "state/persistence.hpp"
#include "text/text.hpp"
#include "vault/keychain.hpp"
#include "vault/vault.hpp"

namespace tv4::main {

namespace fs = std::filesystem;

namespace {

using text::ascii_lower;

constexpr std::chrono::milliseconds kKeychainProbeLimit{2000};

struct ReadyChannel {
  std::promise<ReadySignal> promise;
  bool sent = false;
  std::mutex mutex;
};

}  // namespace

std::string cloud_api_base(const std::optional<std::string>& value) {
  std::string_view base = value ? app::trim(*value) : std::string_view();
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return base.empty() ? endpoints::endpoint_settings().cloud_api_base : std::string(base);
}

bool gateway_disabled_by_env(const std::optional<std::string>& value) {
  if (!value) return false;
  const std::string v = ascii_lower(app::trim(*value));
  return v == "1" || v == "true" || v == "yes";
}

int run_server_role(const StartOptions& options, const fs::path& data_dir) {
  shell_path::apply_login_path();

  LockResult lock = acquire_instance_lock(data_dir / "tolvane.lock");
  if (lock.busy) return 0;

  // Start-up makes several vault calls; a keyring that never answers must not
  // hold each of them for its whole time limit.
  if (!vault::file_only_mode() && !vault::probe_keychain(kKeychainProbeLimit)) {
    app::log_warning(
        "warning: the system keyring did not answer within 2 s; secrets are kept in vault.json "
        "for this run");
  }

  std::error_code ec;
  fs::create_directories(data_dir / "config", ec);
  const fs::path state_file = data_dir / "config" / "desktop_state.json";
  const fs::path ui_info = data_dir / "config" / "desktop_ui.json";

  state::LoadedState loaded = relay_doctor::load_desktop_state(state_file);
  own_endpoint::detect_host_tools(loaded.state);
  const std::uint16_t gateway_port = local_gateway::gateway_port();
  const std::string api_base = cloud_api_base(app::env_utf8("TV4_CLOUD_API_BASE"));

  AppStateInputs in;
  in.data_dir = data_dir;
  in.ui_port = options.ui_port;
  in.gateway_port = gateway_port;
  in.local_gateway_token = local_gateway_token(data_dir);
  (void)blueprint::ensure_sandbox_dirs(data_dir / "sandbox");  // a failure is ignored
  in.snapshot_store = snapshot_store::open_with_fallback(data_dir / "state" / "snapshots.db",
                                                         snapshot_store::fallback_db_path());
  auto cloud = cloud_client::CloudClient::create(data_dir, api_base, data_dir);
  if (!cloud) {
    std::cerr << "[Tolvane] fatal: building the HTTP client with TLS failed: " << cloud.error().message()
              << std::endl;
    std::exit(EXIT_FAILURE);
  }
  in.cloud = std::move(*cloud);
  in.byok_key = vault::load_secret(data_dir, "byok_api_key");
  in.desktop_state = std::move(loaded.state);
  app_state::AppState app = make_app_state(std::move(in));

  ServerStartup startup;
  auto channel = std::make_shared<ReadyChannel>();
  std::future<ReadySignal> ready = channel->promise.get_future();
  // The main thread keeps only the future: when the thread ends without a
  // message the promise goes with it and the wait below sees a closed channel.
  startup.ready = [channel = std::move(channel)](ReadySignal signal) {
    std::lock_guard guard(channel->mutex);
    if (channel->sent) return;
    channel->sent = true;
    channel->promise.set_value(std::move(signal));
  };
  startup.ui_token = app.session_token;
  startup.state = std::move(app);
  startup.data_dir = data_dir;
  startup.ui_info_path = ui_info;
  startup.launch_target = options.tab;
  startup.lang = options.lang;
  startup.gateway_port = gateway_port;
  startup.ui_port = options.ui_port;
  startup.gateway_disabled =
      options.no_gateway || gateway_disabled_by_env(app::env_utf8("TV4_DISABLE_LOCAL_GATEWAY"));
  startup.port_fallback = options.daemon;

  std::thread server_thread;
  try {
    server_thread = std::thread(run_server_thread, std::move(startup));
  } catch (const std::system_error& e) {
    std::cerr << "[Tolvane] fatal: failed to spawn the server thread: " << e.what() << std::endl;
    std::exit(EXIT_FAILURE);
  }

  bool served = false;
  try {
    served = ready.get().ok();
  } catch (const std::future_error&) {
    served = false;  // the thread ended without a message
  }
  if (served) server_thread.join();

  fs::remove(data_dir / "ui.port", ec);
  lock.file.reset();

  if (!served) {
    // The server thread may still be stopping its runtime; it must not run
    // into the statics that a normal exit destroys.
    server_thread.detach();
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace tv4::main
