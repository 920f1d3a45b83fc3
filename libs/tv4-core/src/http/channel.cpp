#include "http/channel.hpp"

#include <deque>
#include <mutex>
#include <vector>

#include "http/async.hpp"

namespace tv4::http {

struct ChannelState {
  std::mutex mutex;
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  std::size_t capacity = 0;
  std::size_t senders = 0;
  bool closed = false;   // closed by a sender
  bool aborted = false;  // closed as broken
  bool receiver_alive = true;
  std::vector<std::function<void()>> room_waiters;
  std::vector<std::function<void()>> gone_waiters;
  std::shared_ptr<Signal> signal = Signal::make();
};

namespace {

// Runs the waiters outside the lock; they may send again.
void fire(std::vector<std::function<void()>> waiters) {
  for (auto& w : waiters) w();
}

}  // namespace

std::pair<BodySender, BodyReceiver> body_channel(std::size_t capacity_bytes) {
  auto state = std::make_shared<ChannelState>();
  state->capacity = capacity_bytes;
  return {BodySender(state), BodyReceiver(state)};
}

BodySender::BodySender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

BodySender::BodySender(const BodySender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

BodySender& BodySender::operator=(const BodySender& other) {
  if (this == &other) return *this;
  BodySender copy(other);
  release();
  state_ = std::move(copy.state_);
  return *this;
}

BodySender& BodySender::operator=(BodySender&& other) noexcept {
  if (this == &other) return *this;
  release();
  state_ = std::move(other.state_);
  return *this;
}

BodySender::~BodySender() { release(); }

void BodySender::release() {
  if (!state_) return;
  bool last;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  if (last) state_->signal->notify();
  state_.reset();
}

bool BodySender::send(std::string chunk) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->closed) return false;
    if (chunk.empty()) return true;  // an empty chunk would end a chunked body
    state_->queued_bytes += chunk.size();
    state_->queue.push_back(std::move(chunk));
  }
  state_->signal->notify();
  return true;
}

bool BodySender::is_open() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->receiver_alive && !state_->closed;
}

bool BodySender::has_room() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->queued_bytes < state_->capacity;
}

void BodySender::on_room(std::function<void()> fn) const {
  if (!state_) return fn();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_alive && state_->queued_bytes >= state_->capacity) {
      state_->room_waiters.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void BodySender::on_receiver_gone(std::function<void()> fn) const {
  if (!state_) return fn();
  {
    std::lock_guard lock(state_->mutex);
    if (state_->receiver_alive) {
      state_->gone_waiters.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void BodySender::close() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->signal->notify();
}

void BodySender::abort() const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->aborted = true;
  }
  state_->signal->notify();
}

bool BodyReceiver::aborted() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->aborted;
}

BodyReceiver::BodyReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

BodyReceiver& BodyReceiver::operator=(BodyReceiver&& other) noexcept {
  if (this == &other) return *this;
  release();
  state_ = std::move(other.state_);
  return *this;
}

BodyReceiver::~BodyReceiver() { release(); }

void BodyReceiver::release() {
  if (!state_) return;
  std::vector<std::function<void()>> waiters;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
    state_->queued_bytes = 0;
    waiters.swap(state_->room_waiters);
    for (auto& w : state_->gone_waiters) waiters.push_back(std::move(w));
    state_->gone_waiters.clear();
  }
  fire(std::move(waiters));
  state_.reset();
}

BodyReceiver::Item BodyReceiver::try_pop() {
  if (!state_) return Closed{};
  std::vector<std::function<void()>> waiters;
  Item item = Empty{};
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->queue.empty()) {
      item = std::move(state_->queue.front());
      state_->queue.pop_front();
      state_->queued_bytes -= std::get<std::string>(item).size();
      if (state_->queued_bytes < state_->capacity) waiters.swap(state_->room_waiters);
    } else if (state_->closed || state_->senders == 0) {
      item = Closed{};
    }
  }
  fire(std::move(waiters));
  return item;
}

const std::shared_ptr<Signal>& BodyReceiver::signal() const {
  static const std::shared_ptr<Signal> none = Signal::make();
  return state_ ? state_->signal : none;
}

}  // namespace tv4::http
