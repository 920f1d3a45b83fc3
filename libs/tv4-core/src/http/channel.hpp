#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tv4::http {

class Signal;
struct ChannelState;

// Sending end of a response body channel. Copies share the channel; the body
// ends when the last sender is gone. Sending never waits.
class BodySender {
 public:
  BodySender() = default;
  BodySender(const BodySender& other);
  BodySender& operator=(const BodySender& other);
  BodySender(BodySender&& other) noexcept = default;
  BodySender& operator=(BodySender&& other) noexcept;
  ~BodySender();

  // Queues one chunk; false when the receiving end is gone (client left).
  bool send(std::string chunk) const;
  // False once the receiving end is gone.
  bool is_open() const;
  // Whether the queue is below the channel's capacity. A producer that can
  // pause (an upstream transfer) waits for `on_room` before sending more.
  bool has_room() const;
  // Runs `fn` once, from the reading side, when the queue falls below the
  // capacity or the receiver goes away; at once when that already holds.
  void on_room(std::function<void()> fn) const;
  // Runs `fn` once when the receiving end goes away (the client left, even
  // while nothing is being sent); at once when it is already gone.
  void on_receiver_gone(std::function<void()> fn) const;
  // Ends the body for every copy.
  void close() const;
  // Ends the body as broken: the client sees the connection close without
  // the end of the body (an upstream that failed half-way).
  void abort() const;

 private:
  friend std::pair<BodySender, class BodyReceiver> body_channel(std::size_t);
  explicit BodySender(std::shared_ptr<ChannelState> state);
  void release();
  std::shared_ptr<ChannelState> state_;
};

// Receiving end; read by the server. Dropping it makes every send fail.
class BodyReceiver {
 public:
  struct Empty {};
  struct Closed {};
  using Item = std::variant<std::string, Empty, Closed>;

  BodyReceiver() = default;
  BodyReceiver(BodyReceiver&&) noexcept = default;
  BodyReceiver& operator=(BodyReceiver&& other) noexcept;
  BodyReceiver(const BodyReceiver&) = delete;
  BodyReceiver& operator=(const BodyReceiver&) = delete;
  ~BodyReceiver();

  Item try_pop();
  // True when a sender ended the body with abort().
  bool aborted() const;
  // Notified whenever a chunk arrives or the last sender goes.
  const std::shared_ptr<Signal>& signal() const;

 private:
  friend std::pair<BodySender, BodyReceiver> body_channel(std::size_t);
  explicit BodyReceiver(std::shared_ptr<ChannelState> state);
  void release();
  std::shared_ptr<ChannelState> state_;
};

// A body channel. `capacity_bytes` only informs `has_room`; sends beyond it
// are still queued (the channel is unbounded for producers that cannot pause).
std::pair<BodySender, BodyReceiver> body_channel(
    std::size_t capacity_bytes = std::numeric_limits<std::size_t>::max());

}  // namespace tv4::http
