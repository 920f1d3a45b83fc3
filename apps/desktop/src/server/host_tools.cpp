#include "server/host_tools.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "own_endpoint/host_tools.hpp"
#include "own_endpoint/scan_cache.hpp"
#include "server/guard.hpp"
#include "server/state_endpoint.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace tv4::server {

http::Task<http::Response> rescan_tools(app_state::AppState state, http::Request req) {
  if (const auto status = check_local_request(req.headers, state.session_token); status != 0)
    co_return http::Response::empty(status);
  // Detection reads files: it runs on the blocking pool, with the state lock held throughout.
  co_await http::run_blocking(
      [&] { state.state->with([](state::DesktopState& s) { own_endpoint::detect_host_tools(s); }); });
  co_await http::run_blocking([&] {
    state.core->with([](app_state::CoreContext& c) { importers::invalidate_endpoint_scan(c.scan_inputs()); });
  });
  const state::DesktopState snapshot = co_await own_endpoint::refreshed_state_snapshot(state);
  co_return http::Response::with_type(200, "application/json", snapshot.serialize_compact());
}

}  // namespace tv4::server
