/*
 * Answers the requests that open a UI window or bring one forward. Opening parses a JSON body,
 * checks the caller, then hands the tab to the focus hook or starts a browser window. Waking tries
 * the focus hook, then a live browser holding the window profile's lock, then pages in the default
 * browser, and otherwise tells the launcher to open a window itself. The shared AppState keeps the
 * time of that last answer and the stream counters, which steer later wakes.
 */
#include "server/window_routes.hpp"

#include "http/async.hpp"
#include "server/guard.hpp"
#include "server/replies.hpp"
#include "server/window.hpp"

namespace tv4::server {

namespace {

// How long after a "needs_launch" a browser holding the profile lock counts
// as the window that the waking launcher went on to open.
constexpr std::uint64_t kLaunchGraceMs = 5000;

// The wake comes from a second launcher, which sends neither header; a page
// in a browser sends at least one of them.
bool from_a_page(const http::Headers& headers) {
  if (check_loopback_origin(headers) != 0) return true;
  const auto site = headers.get("Sec-Fetch-Site");
  // An absent header, "none" and "same-origin" pass; another value, such as "cross-site", marks a
  // page.
  return site && !http::iequals(*site, "none") && !http::iequals(*site, "same-origin");
}

// The pid is held by value in the coroutine frame, so the task can outlive the request that
// spawned it.
http::Task<void> activate_in_background(std::int32_t pid) {
  co_await http::run_blocking([pid] { activate_app_pid(pid); });
}

void push_focus_tab(const app_state::AppState& state, const std::string& tab) {
  state.ui_events->send(app_state::UiPushEvent{app_state::UiPushEvent::FocusTab{tab}});
}

}  // namespace

std::expected<OpenWindowPayload, http::Response> extract_open_window_payload(const http::Request& req) {
  static const JsonShape kShape = JsonShape::flat({"tab", "mode", "lang"});
  auto body = extract_json(req, kShape);
  if (!body) return std::unexpected(std::move(body.error()));
  RecordReader r(*body, "struct OpenWindowPayload");
  OpenWindowPayload p;
  if (auto tab = r.optional_string("tab")) p.tab = std::move(*tab);
  p.mode = r.optional_string("mode");
  p.lang = r.optional_string("lang");
  if (!r.ok()) return std::unexpected(shape_refusal(*r.error()));
  return p;
}

http::Response open_window(const app_state::AppState& state, const http::Request& req) {
  auto payload = extract_open_window_payload(req);
  if (!payload) return std::move(payload.error());
  if (auto status = check_local_request(req.headers, state.session_token))
    return http::Response::empty(status);
  if (payload->tab != "tray" && call_focus_hook(*state.focus_hook, payload->tab))
    return http::Response::empty(204);
  const auto size = window_size_for_tab(payload->tab);
  open_app_window(build_ui_url(state.ui_port, payload->tab, payload->mode, payload->lang), size.width,
                  size.height, state.data_dir);
  return http::Response::empty(204);
}

http::Response wake_window(const app_state::AppState& state, const http::Request& req) {
  auto query = extract_query(req);
  if (!query) return std::move(query.error());
  auto tab_param = query->text("tab");
  if (!tab_param) return query_refusal(tab_param.error());
  if (from_a_page(req.headers)) return http::Response::empty(403);
  const std::string tab = tab_param->value_or("ask");

  if (call_focus_hook(*state.focus_hook, tab))
    return http::status_json_reply(200, {{"action", "native_woke"}});

  const std::uint64_t now = app_state::unix_millis_now();
  const std::uint64_t last = state.last_needs_launch_ms->load();
  // A clock set back would make the unsigned difference wrap to a huge number, so it counts as 0.
  // With last 10000 and now 12000 the result is 2000, inside the grace period.
  const std::uint64_t since_launch = last > now ? 0 : now - last;
  const auto pid = find_app_window_browser(state.data_dir);
  // A lock holder alone is not enough: a window must have a stream open or be recently launched
  // and still loading.
  if (pid && (state.app_window_streams->load() != 0 || since_launch < kLaunchGraceMs)) {
    push_focus_tab(state, tab);
    // Window managers answer in their own time; the launcher waits for this reply.
    http::spawn(activate_in_background(*pid));
    nlohmann::ordered_json reply{{"action", "focus_pid"}, {"pid", *pid}};
    return http::status_json_reply(200, reply);
  }
  if (!find_chromium_browser() && state.ui_streams->load() != 0) {
    push_focus_tab(state, tab);
    return http::status_json_reply(200, {{"action", "focus_default_browser"}});
  }
  // Starts the grace period that the next wake measures.
  state.last_needs_launch_ms->store(now);
  return http::status_json_reply(404, {{"action", "needs_launch"}});
}

}  // namespace tv4::server
