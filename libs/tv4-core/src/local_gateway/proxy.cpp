#include <fmt/format.h>

#include <mutex>

#include "http_client/client.hpp"
#include "local_gateway/gateway.hpp"

namespace tv4::local_gateway {

namespace {

// Queued answer bytes per exchange before the upstream transfer pauses.
constexpr std::size_t kStreamRoom = 64 * 1024;
// How long the upstream may take before the caller is watched for leaving.
constexpr std::chrono::milliseconds kQuietWatch{10};

// What the transfer callbacks (on the client's thread) share with the request task.
struct Exchange {
  std::mutex mutex;
  std::shared_ptr<http::Signal> signal = http::Signal::make();
  std::optional<http_client::ResponseHead> head;
  std::optional<std::string> failure;
  http::BodySender body;
  std::shared_ptr<http_client::Transfer> transfer;
  bool cancel_requested = false;
  // A short answer of known length is awaited whole, so that it goes out in
  // one write; cleared when its body does not fit the channel after all.
  bool hold_head = false;
  // Set after the whole answer is in the body channel and the channel closed.
  bool complete = false;
  bool done = false;

  void cancel() {
    std::shared_ptr<http_client::Transfer> t;
    {
      std::lock_guard lock(mutex);
      cancel_requested = true;
      t = transfer;
    }
    if (t) t->cancel();
  }
  void resume() {
    std::shared_ptr<http_client::Transfer> t;
    {
      std::lock_guard lock(mutex);
      t = transfer;
    }
    if (t) t->resume();
  }
};

HeaderList to_list(const http::Headers& headers) {
  HeaderList out;
  out.reserve(headers.all().size());
  for (const auto& h : headers) out.emplace_back(h.name, h.value);
  return out;
}

HeaderList to_list(std::vector<http::Header>&& headers) {
  HeaderList out;
  out.reserve(headers.size());
  for (auto& h : headers) out.emplace_back(std::move(h.name), std::move(h.value));
  return out;
}

http::Response reply_response(const GatewayReply& reply) {
  return http::Response::with_type(static_cast<unsigned>(reply.status), reply.content_type, reply.body);
}

bool has_body(unsigned status) { return status >= 200 && status != 204 && status != 304; }

// A body whose declared length fits the channel whole.
bool is_short_answer(const http_client::ResponseHead& head) {
  if (!has_body(head.status) || head.header("Transfer-Encoding")) return false;
  auto length = head.header("Content-Length");
  if (!length) return false;
  auto n = http::parse_u64(*length);
  return n && *n <= kStreamRoom;
}

http_client::StreamHandlers handlers_for(const std::shared_ptr<Exchange>& ex) {
  http_client::StreamHandlers h;
  h.on_head = [ex](const http_client::ResponseHead& head) {
    const bool hold = is_short_answer(head);
    {
      std::lock_guard lock(ex->mutex);
      ex->head = head;
      ex->hold_head = hold;
    }
    // A held head is announced by on_done (or by a body too big to hold).
    if (!hold) ex->signal->notify();
  };
  h.on_data = [ex](std::string_view data) {
    if (!ex->body.is_open()) {
      // The caller is gone (or never wanted a body): stop the upstream too.
      ex->cancel();
      return true;
    }
    if (!ex->body.has_room()) {
      // The caller reads slower than the upstream sends: hold the upstream
      // back until the queue drains instead of buffering the answer.
      bool held;
      {
        std::lock_guard lock(ex->mutex);
        held = ex->hold_head;
        ex->hold_head = false;
      }
      if (held) ex->signal->notify();
      std::weak_ptr<Exchange> weak = ex;
      ex->body.on_room([weak] {
        if (auto e = weak.lock()) e->resume();
      });
      return false;
    }
    if (!ex->body.send(std::string(data))) ex->cancel();
    return true;
  };
  h.on_done = [ex](std::optional<http_client::ClientError> error) {
    bool had_head;
    {
      std::lock_guard lock(ex->mutex);
      had_head = ex->head.has_value();
      ex->done = true;
      if (!had_head) ex->failure = error ? error->message() : std::string("no answer from upstream");
    }
    if (had_head) {
      if (error) {
        ex->body.abort();
      } else {
        ex->body.close();
        std::lock_guard lock(ex->mutex);
        ex->complete = true;
      }
    }
    ex->signal->notify();
  };
  return h;
}

}  // namespace

http::Task<http::Response> proxy_request(std::shared_ptr<LocalGatewayState> state, std::string method,
                                         http::Headers headers, std::string body, GatewayRoute route,
                                         std::shared_ptr<http::Flag> caller_gone) {
  auto plan = plan_upstream_call(*state, std::move(method), to_list(headers), std::move(body), route);
  if (auto* reply = std::get_if<GatewayReply>(&plan)) co_return reply_response(*reply);
  UpstreamCall call = std::get<UpstreamCall>(std::move(plan));

  auto [sender, receiver] = http::body_channel(kStreamRoom);
  auto ex = std::make_shared<Exchange>();
  ex->body = std::move(sender);

  http_client::Request req;
  // The call's method, URL and headers are not needed again.
  req.method = std::move(call.method);
  req.url = std::move(call.url);
  req.headers.reserve(call.headers.size());
  for (auto& [name, value] : call.headers) req.headers.push_back({std::move(name), std::move(value)});
  req.body = std::move(call.body);

  const http_client::Client& client = (call.direct ? *state->direct_client : *state->client).pick();
  auto transfer = client.start(std::move(req), handlers_for(ex));
  bool cancel_now;
  {
    std::lock_guard lock(ex->mutex);
    ex->transfer = transfer;
    cancel_now = ex->cancel_requested;
  }
  if (cancel_now) transfer->cancel();

  // The only wait before the answer: its head, or the whole of a short one
  // (the connect time-out bounds it), unless the caller goes first.
  // Watching the caller costs the server a receive per request: an upstream
  // that answers within the quiet time is awaited without it.
  bool watching = false;
  while (true) {
    {
      std::lock_guard lock(ex->mutex);
      if (ex->failure || (ex->head && (!ex->hold_head || ex->done))) break;
    }
    if (caller_gone && caller_gone->is_set()) {
      ex->cancel();
      co_return reply_response(
          error_reply(502, "upstream_gateway_error", "the caller closed the connection"));
    }
    if (caller_gone && !watching) {
      if (co_await ex->signal->wait_for(kQuietWatch)) continue;
      caller_gone->watch(ex->signal);
      watching = true;
      continue;
    }
    co_await ex->signal->wait_for(std::chrono::hours(1));
  }
  http_client::ResponseHead head;
  bool complete;
  {
    std::lock_guard lock(ex->mutex);
    complete = ex->complete;
    if (!ex->head) {
      const std::string failure = *ex->failure;
      co_return reply_response(error_reply(502, "upstream_gateway_error",
                                           fmt::format("Failed to reach upstream provider: {}", failure)));
    }
    head = std::move(*ex->head);
  }

  HeaderList upstream_headers = to_list(std::move(head.headers));
  // Counted once the head is in: an answer that breaks later stays counted.
  count_cost(*state, call, static_cast<int>(head.status), upstream_headers);

  http::Response res;
  res.status = head.status;
  for (auto& [name, value] : caller_answer_headers(std::move(upstream_headers), call)) {
    if (!http::is_token(name) || !http::is_valid_header_value(value)) {
      ex->cancel();
      co_return http::Response::text(500, "failed to construct proxy response");
    }
    res.headers.add(std::move(name), std::move(value));
  }
  if (!has_body(head.status)) {
    ex->cancel();
  } else if (complete) {
    // The whole answer came in before it could be sent: one write instead of
    // a chunk at a time.
    for (auto item = receiver.try_pop(); std::holds_alternative<std::string>(item);
         item = receiver.try_pop()) {
      res.body += std::get<std::string>(item);
    }
  } else {
    res.stream = std::move(receiver);
  }
  co_return res;
}

}  // namespace tv4::local_gateway
