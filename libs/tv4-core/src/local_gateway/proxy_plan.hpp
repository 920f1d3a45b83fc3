#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/message.hpp"
#include "local_gateway/headers.hpp"
#include "local_gateway/state.hpp"

// What the proxy decides before and after the upstream exchange, without any
// network: the token check, URL, headers, fast tier, warnings and cost.
namespace tv4::local_gateway {

enum class RouteKind { Anthropic, OpenAi, Gemini };

struct GatewayRoute {
  RouteKind kind = RouteKind::Anthropic;
  // "messages", "chat/completions", ... or the rest of a Gemini path.
  std::string path;
};

// An answer the gateway makes itself.
struct GatewayReply {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The value as JSON with the given status; 500 with the serialiser's text when
// it cannot be written.
GatewayReply error_response(int status, const nlohmann::ordered_json& value);
GatewayReply error_reply(int status, std::string_view code, std::string_view message);

// What the handling of the answer needs to know of the call.
struct CallFacts {
  // Loopback upstream: the proxy-less client.
  bool direct = false;
  bool external = false;
  bool routed_fast = false;
  bool context_bloat = false;
};

// The request to send upstream, its fields in a HeaderList or as the
// engine's client takes them.
template <class Fields>
struct BasicUpstreamCall : CallFacts {
  std::string method;
  std::string url;
  Fields headers;
  std::string body;
};
using UpstreamCall = BasicUpstreamCall<HeaderList>;
using EngineUpstreamCall = BasicUpstreamCall<EngineFields>;

// Steps up to the send: either the call to make or the answer to give.
// The caller's fields that go on are moved into the call.
std::variant<GatewayReply, UpstreamCall> plan_upstream_call(LocalGatewayState& state, std::string method,
                                                            HeaderList headers, std::string body,
                                                            const GatewayRoute& route);
// The same for the proxy, with the fields as the engine's server gave them.
std::variant<GatewayReply, EngineUpstreamCall> plan_proxy_call(LocalGatewayState& state, std::string method,
                                                               http::Headers headers, std::string body,
                                                               const GatewayRoute& route);

// The body with `model` set to the fast model, or nullopt when the request is
// not routed to the fast tier (forced by the caller, or max_tokens /
// max_output_tokens an integer from 0 to 256 in a JSON object).
std::optional<std::string> fast_tier_body(std::string_view body, bool forced, std::string_view fast_model);

// Counts the answer's cost when the upstream is the vendor's and the status is 2xx.
void count_cost(LocalGatewayState& state, const CallFacts& call, int status,
                const HeaderList& answer_headers);

void count_cost(LocalGatewayState& state, const CallFacts& call, int status, EngineFieldView answer_fields);

// The upstream answer's headers as the caller gets them.
HeaderList caller_answer_headers(HeaderList upstream_headers, const CallFacts& call);
// The same, in place, on the fields as the engine's client gives them.
void to_caller_answer(EngineFields& fields, const CallFacts& call);

// Connection-level fields, never passed on in either direction.
bool is_hop_by_hop(std::string_view name);

}  // namespace tv4::local_gateway
