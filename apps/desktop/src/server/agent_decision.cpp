/*
 * Answers a confirm card with the user's decision. The body is parsed as JSON, read_payload checks
 * it field by field, the request passes the local check, and the decision then goes to the shared
 * pending decisions. The status returned by answer_card becomes the reply unchanged.
 */
#include "server/agent_decision.hpp"

#include "agent/confirm/decisions.hpp"
#include "server/guard.hpp"
#include "server/replies.hpp"

namespace tv4::server {

namespace {

struct DecisionPayload {
  std::string call_id;
  std::string nonce;
  std::string digest;
  bool approve = false;
};

// The object form, or the array [call_id, nonce, digest, approve].
std::expected<DecisionPayload, std::string> read_payload(const nlohmann::json& v) {
  const nlohmann::json *call_id = nullptr, *nonce = nullptr, *digest = nullptr, *approve = nullptr;
  if (v.is_object()) {
    auto member = [&](const char* name) -> const nlohmann::json* {
      auto it = v.find(name);
      // A member that is present but null yields a pointer, so it is refused for its type and not
      // as missing.
      return it == v.end() ? nullptr : &*it;
    };
    call_id = member("call_id");
    nonce = member("nonce");
    digest = member("digest");
    approve = member("approve");
  } else if (v.is_array() && v.size() == 4) {
    call_id = &v[0];
    nonce = &v[1];
    digest = &v[2];
    approve = &v[3];
  } else {
    return std::unexpected("invalid type: expected struct AgentDecisionPayload");
  }
  // Checked in this order, and the first problem ends the reading: an object with only call_id and
  // approve is refused for the missing nonce.
  const std::pair<const char*, const nlohmann::json*> texts[] = {
      {"call_id", call_id}, {"nonce", nonce}, {"digest", digest}};
  for (const auto& [name, value] : texts) {
    if (!value) return std::unexpected(std::string("missing field `") + name + "`");
    if (!value->is_string()) return std::unexpected(std::string(name) + ": invalid type: expected a string");
  }
  if (!approve) return std::unexpected("missing field `approve`");
  if (!approve->is_boolean()) return std::unexpected("approve: invalid type: expected a boolean");
  return DecisionPayload{call_id->get<std::string>(), nonce->get<std::string>(), digest->get<std::string>(),
                         approve->get<bool>()};
}

}  // namespace

http::Response agent_decision(const app_state::AppState& state, const http::Request& req) {
  // Any JSON shape is let through here because read_payload accepts two forms and makes its own
  // refusals.
  static const JsonShape kAny{JsonShape::Of::Any};
  auto body = extract_json(req, kAny);
  if (!body) return std::move(body.error());
  auto payload = read_payload(*body);
  if (!payload) return shape_refusal(payload.error());
  if (const auto status = check_local_request(req.headers, state.session_token))
    return http::Response::empty(status);
  // Without a decision store no card can be found, hence the same 404 as an empty answer.
  if (!state.pending_decisions) return http::Response::empty(404);
  // Matching and answering happen inside one with call, on the shared decisions themselves and not
  // on a copy.
  const unsigned status = state.pending_decisions->with([&](agent::confirm::PendingDecisions& p) {
    return agent::confirm::answer_card(p, payload->call_id, payload->nonce, payload->digest,
                                       payload->approve);
  });
  return http::Response::empty(status);
}

}  // namespace tv4::server
