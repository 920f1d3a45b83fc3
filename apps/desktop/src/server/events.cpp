#include "server/events.hpp"

#include "http/sse.hpp"

#include <algorithm>
#include <array>
#include <random>

#include "server/guard.hpp"
#include "server/replies.hpp"
#include "telemetry/handle.hpp"

namespace tv4::server {

http::Response ui_events(app_state::AppState state, const http::Request& req) {
  auto query = extract_query(req);
  if (!query) return std::move(query.error());
  auto shell = query->text("shell");
  auto token = query->text("token");
  if (!shell) return query_refusal(shell.error());
  if (!token) return query_refusal(token.error());

  if (req.headers.contains("x-tolvane-token")) {
    if (auto status = check_local_request(req.headers, state.session_token)) return unauthorized(status);
  } else if (*token) {
    if (auto status = check_loopback_origin(req.headers)) return unauthorized(status);
    if (!token_equals(**token, state.session_token)) return unauthorized(401);
  } else {
    auto origin = req.headers.get("Origin");
    if (!origin || is_loopback_origin(*origin)) {
      // Tells the browser's event source to come back in a minute, not at once.
      auto res = http::Response::with_type(200, "text/event-stream; charset=utf-8", "retry: 60000\n\n");
      res.headers.set("Cache-Control", "no-cache");
      return res;
    }
    return unauthorized(check_local_request(req.headers, state.session_token));
  }

  bool app_window = *shell && http::iequals(**shell, "app");
  state.ui_streams->fetch_add(1);
  if (app_window) state.app_window_streams->fetch_add(1);
  auto wake = http::Signal::make();
  auto events = state.ui_events->subscribe(wake);
  state.shutdown->watch(wake);
  auto [tx, rx] = http::body_channel();
  auto shutdown = state.shutdown;
  UiEventStream stream{std::move(events), wake,      std::move(shutdown), std::move(tx),
                       std::move(state),  app_window};
  http::spawn(ui_events_task(std::move(stream)));
  return http::sse_response(std::move(rx));
}

http::Task<void> ui_events_task(UiEventStream s) {
  s.frames.send(http::sse_frame("connected", nlohmann::ordered_json{{"ok", true}}));
  auto next_tick = http::Clock::now();  // the first ping is due at once
  std::minstd_rand rng(std::random_device{}());
  std::array<int, 3> order{0, 1, 2};
  bool running = true;
  while (running) {
    // Polled in a random order so none of the three starves the others.
    std::shuffle(order.begin(), order.end(), rng);
    bool acted = false;
    for (int which : order) {
      if (which == 0 && s.shutdown->is_set()) {
        running = false;
      } else if (which == 1 && http::Clock::now() >= next_tick) {
        // Late ticks come at once, one after another, until the schedule catches up.
        next_tick += kPingPeriod;
        running = s.frames.send(": ping\n\n");
      } else if (which == 2) {
        auto item = s.events.try_recv();
        if (auto* ev = std::get_if<app_state::UiPushEvent>(&item)) {
          running = s.frames.send(http::sse_frame("ui_event", ev->to_json()));
        } else if (std::holds_alternative<app_state::UiEventBroadcast::Lagged>(item)) {
          // The overwritten events are skipped; go on with the oldest still held.
        } else if (std::holds_alternative<app_state::UiEventBroadcast::Closed>(item)) {
          running = false;
        } else {
          continue;
        }
      } else {
        continue;
      }
      acted = true;
      break;
    }
    if (running && !acted) co_await s.wake->wait_until(next_tick);
  }

  s.state.ui_streams->fetch_sub(1);
  if (s.app_window && s.state.app_window_streams->fetch_sub(1) == 1) {
    // The app window closed: let queued telemetry go out now.
    const auto& t = *s.state.telemetry;
    if (t.enabled->load() && t.has_queued()) t.wake->notify();
  }
  // Dropping the sender ends the response body.
  s.frames = http::BodySender();
}

}  // namespace tv4::server
