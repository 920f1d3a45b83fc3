#include <fmt/format.h>

#include <optional>

#include "http_client/client.hpp"
#include "local_gateway/gateway.hpp"
#include "local_gateway/text.hpp"

namespace tv4::local_gateway {

namespace {

// The longest answer of declared length taken whole before it goes out.
constexpr std::size_t kWholeAnswer = 64 * 1024;
// How long the upstream may take before the caller is watched for leaving.
constexpr std::chrono::milliseconds kQuietWatch{10};

http::Response reply_response(const GatewayReply& reply) {
  return http::Response::with_type(static_cast<unsigned>(reply.status), reply.content_type, reply.body);
}

bool has_left(const std::shared_ptr<http::Flag>& caller_gone) { return caller_gone && caller_gone->is_set(); }

http::Response caller_left() {
  return reply_response(error_reply(502, "upstream_gateway_error", "the caller closed the connection"));
}

bool has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

// A body whose declared length is short enough to be taken whole.
bool is_short_answer(const http_client::ResponseHead& head) {
  if (!has_body(head.status)) return false;
  const std::string* length = nullptr;
  for (const auto& field : head.headers) {
    if (iequals(field.name, "transfer-encoding")) return false;
    if (!length && iequals(field.name, "content-length")) length = &field.value;
  }
  if (!length) return false;
  auto n = http::parse_u64(*length);
  return n && *n <= kWholeAnswer;
}

// The rest of a streamed answer, pulled by the server as the caller takes
// it: the upstream is read only once the caller's socket took the last
// piece, so a slow caller holds the upstream back instead of the answer
// being buffered here.
class UpstreamBody final : public http::BodySource {
 public:
  explicit UpstreamBody(std::shared_ptr<http_client::Call> call) : call_(std::move(call)) {}
  ~UpstreamBody() override {
    if (!done_) call_->cancel();
  }

  std::optional<Piece> ready() override {
    auto got = call_->read_ready();
    if (!got) return std::nullopt;
    return piece(*got);
  }
  // The server asks ready() first; a read takes what is already there too.
  http::Task<Piece> next() override {
    const auto got = co_await call_->read();
    co_return piece(got);
  }
  void cancel() override { call_->cancel(); }

 private:
  Piece piece(const std::expected<std::string_view, http_client::ClientError>& got) {
    if (!got) {
      done_ = true;
      return {.broken = true};
    }
    if (got->empty()) {
      done_ = true;
      return {.end = true};
    }
    return {.bytes = *got};
  }

  std::shared_ptr<http_client::Call> call_;
  bool done_ = false;
};

// The steps of a call that never wait stand outside proxy_request: g++ 12
// gives every local and temporary of a coroutine room of its own in the
// frame, allocated per call, and one over 1 KB misses Asio's recycling and
// takes malloc's slow path.

// The upstream call, or nullptr with the gateway's own answer in `res`.
std::shared_ptr<http_client::Call> open_call(LocalGatewayState& state, std::string& method,
                                             http::Headers& headers, std::string& body,
                                             const GatewayRoute& route,
                                             const std::shared_ptr<http::Flag>& caller_gone, CallFacts& facts,
                                             http::Response& res) {
  auto plan = plan_proxy_call(state, std::move(method), std::move(headers), std::move(body), route);
  if (auto* reply = std::get_if<GatewayReply>(&plan)) {
    res = reply_response(*reply);
    return nullptr;
  }
  auto& call = std::get<EngineUpstreamCall>(plan);
  facts = call;
  http_client::Request req;
  // The call's method, URL and fields are not needed again.
  req.method = std::move(call.method);
  req.url = std::move(call.url);
  req.headers = std::move(call.headers);
  req.body = std::move(call.body);
  // The plan kept only well-formed fields and checked the ones it added.
  req.fields_checked = true;
  if (has_left(caller_gone)) {
    res = caller_left();
    return nullptr;
  }
  const http_client::Client& client = (call.direct ? *state.direct_client : *state.client).pick();
  return client.call(std::move(req));
}

void set_failure(http::Response& res, const http_client::ClientError& error) {
  res = reply_response(error_reply(502, "upstream_gateway_error",
                                   fmt::format("Failed to reach upstream provider: {}", error.message())));
}

// The answer's head as the caller gets it, into `res`; false when a field
// cannot go out.
bool take_head(LocalGatewayState& state, const CallFacts& facts, http_client::ResponseHead& head,
               http::Response& res) {
  // Counted once the head is in: an answer that breaks later stays counted.
  count_cost(state, facts, static_cast<int>(head.status), head.headers);
  to_caller_answer(head.headers, facts);
  for (const auto& field : head.headers) {
    if (!http::is_token(field.name) || !http::is_valid_header_value(field.value)) {
      res = http::Response::text(500, "failed to construct proxy response");
      return false;
    }
  }
  res.status = head.status;
  res.headers = http::Headers(std::move(head.headers));
  return true;
}

enum class Whole { More, End, Broken };

Whole add_piece(const std::expected<std::string_view, http_client::ClientError>& piece, std::string& first) {
  if (!piece) return Whole::Broken;
  if (piece->empty()) return Whole::End;
  first.append(*piece);
  return Whole::More;
}

// What came of a short answer before the upstream broke off: the caller
// sees the body cut after it.
void cut_body(http::Response& res, std::string& first) {
  auto [sender, receiver] = http::body_channel();
  if (!first.empty()) sender.send(std::move(first));
  sender.abort();
  res.stream = std::move(receiver);
}

}  // namespace

http::Task<http::Response> proxy_request(std::shared_ptr<LocalGatewayState> state, std::string method,
                                         http::Headers headers, std::string body, GatewayRoute route,
                                         std::shared_ptr<http::Flag> caller_gone) {
  http::Response res;
  CallFacts facts;
  std::shared_ptr<http_client::Call> upstream =
      open_call(*state, method, headers, body, route, caller_gone, facts, res);
  if (!upstream) co_return res;
  // When the caller leaves: while the head (or a short answer) is awaited,
  // or while a stream is on its way.
  const auto end_upstream = [weak = std::weak_ptr<http_client::Call>(upstream)] {
    if (auto u = weak.lock()) u->cancel();
  };

  // The only wait before the answer: its head, or the whole of a short one
  // (the connect time-out bounds it), unless the caller goes first.
  // Watching the caller costs the server a receive per request: an upstream
  // that answers within the quiet time is awaited without it.
  std::optional<http::QuietWatch> watch;
  if (caller_gone) watch.emplace(caller_gone, kQuietWatch, end_upstream);
  auto head = co_await upstream->head();
  if (!head) {
    if (has_left(caller_gone)) co_return caller_left();
    set_failure(res, head.error());
    co_return res;
  }
  const bool whole = is_short_answer(*head);
  if (!take_head(*state, facts, *head, res)) {
    upstream->cancel();
    co_return res;
  }
  if (!has_body(res.status)) {
    upstream->cancel();
    co_return res;
  }
  if (!whole) {
    watch.reset();
    res.source = std::make_shared<UpstreamBody>(std::move(upstream));
    co_return res;
  }
  // A short answer is taken whole, so that it goes out in one write.
  // Mostly it came with its head: then nothing waits.
  std::string first;
  for (;;) {
    Whole step = Whole::More;
    while (step == Whole::More) {
      auto piece = upstream->read_ready();
      if (!piece) break;
      step = add_piece(*piece, first);
    }
    if (step == Whole::More) step = add_piece(co_await upstream->read(), first);
    if (step == Whole::Broken) break;
    if (step == Whole::End) {
      watch.reset();
      res.body = std::move(first);
      co_return res;
    }
  }
  if (has_left(caller_gone)) co_return caller_left();
  watch.reset();
  cut_body(res, first);
  co_return res;
}

}  // namespace tv4::local_gateway
