#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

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

// The request to send upstream.
struct UpstreamCall {
  std::string method;
  std::string url;
  HeaderList headers;
  std::string body;
  // Loopback upstream: the proxy-less client.
  bool direct = false;
  bool external = false;
  bool routed_fast = false;
  bool context_bloat = false;
};

// Steps up to the send: either the call to make or the answer to give.
// The caller's fields that go on are moved into the call.
std::variant<GatewayReply, UpstreamCall> plan_upstream_call(LocalGatewayState& state, std::string method,
                                                            HeaderList headers, std::string body,
                                                            const GatewayRoute& route);

// The body with `model` set to the fast model, or nullopt when the request is
// not routed to the fast tier (forced by the caller, or max_tokens /
// max_output_tokens an integer from 0 to 256 in a JSON object).
std::optional<std::string> fast_tier_body(std::string_view body, bool forced, std::string_view fast_model);

// The cost of an answer from its x-tv4-cost-micro header.
std::uint64_t answer_cost(const HeaderList& answer_headers, std::uint64_t default_cost);
// Counts the answer's cost when the upstream is the vendor's and the status is 2xx.
void count_cost(LocalGatewayState& state, const UpstreamCall& call, int status,
                const HeaderList& answer_headers);

// The upstream answer's headers as the caller gets them.
HeaderList caller_answer_headers(HeaderList upstream_headers, const UpstreamCall& call);

// Connection-level fields, never passed on in either direction.
bool is_hop_by_hop(std::string_view name);

}  // namespace tv4::local_gateway
