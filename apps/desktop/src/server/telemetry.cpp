/*
 * Accepts usage events from the UI and switches telemetry on or off. Both handlers validate the
 * JSON body first and check the request's origin second, so a malformed body gets its 4xx answer
 * even when the local check would fail too, but nothing is recorded or changed before both have
 * passed. The enabled flag lives in two places, the telemetry handle and the saved desktop state,
 * and set_telemetry updates both.
 */
#include "server/telemetry.hpp"

#include "app_state/app_state.hpp"
#include "server/guard.hpp"
#include "server/replies.hpp"
#include "state/persistence.hpp"
#include "telemetry/handle.hpp"
#include "telemetry/telemetry.hpp"
#include "text/text.hpp"

namespace tv4::server {

namespace {

// A string member, empty when missing; null or another type is refused.
std::optional<std::string> text_member(const nlohmann::json& body, const char* key, std::string& error) {
  auto it = body.find(key);
  if (it == body.end()) return std::string();
  if (!it->is_string()) {
    error = std::string(key) + ": invalid type: " + describe(*it) + ", expected a string";
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

std::expected<TrackTelemetryPayload, http::Response> extract_track_payload(const http::Request& req) {
  // All three shapes are static because kShape keeps pointers to the other two, which must live as
  // long as it does.
  static const JsonShape kText;
  static const JsonShape kProps{JsonShape::Of::Any};
  static const JsonShape kShape{JsonShape::Of::Object,
                                {{"event_name", &kText},
                                 {"target", &kText},
                                 {"result", &kText},
                                 {"lang", &kText},
                                 {"duration_ms", &kText},
                                 {"props", &kProps}}};
  auto body = extract_json(req, kShape);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!body->is_object())
    return std::unexpected(
        shape_refusal("invalid type: " + describe(*body) + ", expected struct TrackTelemetryPayload"));
  // Tested here because text_member turns a missing member into an empty string, which is right
  // only for the optional ones.
  if (!body->contains("event_name")) return std::unexpected(shape_refusal("missing field `event_name`"));
  TrackTelemetryPayload p;
  std::string error;
  // Each read runs only if the one before succeeded, so error keeps the first problem and testing
  // lang covers all four. With "target": 5, target is empty, result and lang are skipped, and the
  // refusal starts with "target: invalid type".
  auto name = text_member(*body, "event_name", error);
  auto target = name ? text_member(*body, "target", error) : std::nullopt;
  auto result = target ? text_member(*body, "result", error) : std::nullopt;
  auto lang = result ? text_member(*body, "lang", error) : std::nullopt;
  if (!lang) return std::unexpected(shape_refusal(error));
  p.event_name = std::move(*name);
  p.target = std::move(*target);
  p.result = std::move(*result);
  p.lang = std::move(*lang);
  // Null counts as absent. 1500 is accepted, while -1 and 1.5 are refused because neither parses
  // as an unsigned integer.
  if (auto d = body->find("duration_ms"); d != body->end() && !d->is_null()) {
    if (!d->is_number_unsigned())
      return std::unexpected(
          shape_refusal("duration_ms: invalid type: " + describe(*d) + ", expected a non-negative integer"));
    p.duration_ms = d->get<std::uint64_t>();
  }
  if (auto props = body->find("props"); props != body->end() && !props->is_null()) p.props = *props;
  return p;
}

http::Response track_telemetry(const app_state::AppState& state, const http::Request& req) {
  auto payload = extract_track_payload(req);
  if (!payload) return std::move(payload.error());
  if (auto status = check_local_request(req.headers, state.session_token))
    return http::Response::empty(status);
  // Trimming only decides whether the result is blank: "  " becomes "ok", but " failed " is passed
  // on with its spaces.
  const std::string result = text::trim(payload->result).empty() ? "ok" : payload->result;
  telemetry::track_event(*state.telemetry, payload->event_name, payload->target, result, payload->lang,
                         payload->duration_ms, std::move(payload->props));
  return json_reply_body(nlohmann::ordered_json{{"ok", true}, {"enabled", state.telemetry->enabled->load()}});
}

http::Response set_telemetry(const app_state::AppState& state, const http::Request& req) {
  static const JsonShape kShape = JsonShape::flat({"enabled"});
  auto body = extract_json(req, kShape);
  if (!body) return std::move(body.error());
  if (!body->is_object())
    return shape_refusal("invalid type: " + describe(*body) + ", expected struct SetTelemetryPayload");
  auto enabled_it = body->find("enabled");
  if (enabled_it == body->end()) return shape_refusal("missing field `enabled`");
  if (!enabled_it->is_boolean())
    return shape_refusal("enabled: invalid type: " + describe(*enabled_it) + ", expected a boolean");
  const bool enabled = enabled_it->get<bool>();
  if (auto status = check_local_request(req.headers, state.session_token))
    return http::Response::empty(status);

  // The flag first, so nothing is queued behind the emptying.
  state.telemetry->enabled->store(enabled);
  if (!enabled) state.telemetry->queue->with([](auto& q) { q.clear(); });
  // Changing, saving and serializing in one hold of the lock makes the answer show the value just
  // set, not that of a parallel request.
  std::string answer = state.state->with([&](state::DesktopState& s) {
    s.telemetry_enabled = enabled;
    state::save_desktop_state_logged(s, state.state_path);
    return s.serialize_compact();
  });
  return http::Response::with_type(200, "application/json", std::move(answer));
}

}  // namespace tv4::server
