#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "app_state/app_state.hpp"
#include "http/async.hpp"
#include "http/channel.hpp"
#include "http/message.hpp"
#include "http/sse.hpp"

namespace tv4::server {

inline constexpr std::chrono::seconds kPingPeriod{20};

// GET /api/events; spawns the stream's task on the current runtime.
http::Response ui_events(app_state::AppState state, const http::Request& req);

struct UiEventStream {
  app_state::UiEventBroadcast::Receiver events;
  std::shared_ptr<http::Signal> wake;  // raised by the broadcast and the shutdown flag
  std::shared_ptr<http::Flag> shutdown;
  http::BodySender frames;
  app_state::AppState state;
  bool app_window = false;
};
http::Task<void> ui_events_task(UiEventStream stream);

}  // namespace tv4::server
