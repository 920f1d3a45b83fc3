#include "main/serve.hpp"

#include "main/shutdown.hpp"
#include "state/persistence.hpp"
#include "vault/keychain.hpp"

namespace tv4::main {

http::Task<void> serve_until_shutdown(http::Server& server, http::Router router, app_state::AppState state) {
  // The signal listeners go in before the first request is accepted.
  auto listening = http::Signal::make();
  http::spawn(shutdown_signal(state, listening));
  co_await listening->wait_for(std::chrono::seconds(5));
  server.start(std::move(router));

  co_await state.shutdown->wait();
  server.begin_shutdown();
  const auto deadline = http::Clock::now() + kShutdownGrace;
  // Vault calls from here on, those of the final save included, get what is
  // left of the grace period, not the keychain's own time limit.
  vault::set_keychain_deadline(deadline);
  while (server.open_connections() > 0 && http::Clock::now() < deadline)
    co_await http::sleep_for(std::chrono::milliseconds(5));
  // What is still open ends here; handlers still running end with the runtime.
  if (server.open_connections() > 0) server.force_close();

  state.state->with(
      [&](const state::DesktopState& s) { state::save_desktop_state_logged(s, state.state_path); });
}

}  // namespace tv4::main
