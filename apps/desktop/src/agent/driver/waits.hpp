#pragma once
// Work of a turn that runs elsewhere (the blocking pool, a task of its own)
// and the waits on it, each racing the turn's stop.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/driver/turn_loop.hpp"
#include "http/async.hpp"

namespace tv4::agent::driver::detail {

// The result of one job; `failed` when it threw or gave nothing.
template <class T>
struct JobCell {
  std::mutex mutex;
  bool done = false;
  bool failed = false;
  std::optional<T> value;
  std::shared_ptr<http::Signal> wake;
};

template <class T>
http::Task<void> pool_job(std::shared_ptr<JobCell<T>> cell, std::function<T()> fn) {
  std::optional<T> value;
  bool failed = false;
  std::function<void()> job = [&value, &fn] { value.emplace(fn()); };
  try {
    co_await http::run_blocking(std::move(job));
  } catch (...) {
    failed = true;
  }
  std::shared_ptr<http::Signal> wake;
  {
    std::lock_guard lock(cell->mutex);
    cell->failed = failed || !value;
    cell->value = std::move(value);
    cell->done = true;
    wake = cell->wake;
  }
  if (wake) wake->notify();
}

template <class T>
std::shared_ptr<JobCell<T>> start_pool_job(std::function<T()> fn, std::shared_ptr<http::Signal> wake) {
  auto cell = std::make_shared<JobCell<T>>();
  cell->wake = std::move(wake);
  http::spawn(pool_job<T>(cell, std::move(fn)));
  return cell;
}

template <class T>
bool job_done(JobCell<T>& cell) {
  std::lock_guard lock(cell.mutex);
  return cell.done;
}

enum class Waited { Ready, Stopped, TimedOut };

// Waits for `ready`, the deadline or the stop, the stop looked at first.
// `watch_stop` false: the stop is not watched.
inline http::Task<Waited> wait_ready(const AgentTurnContext* turn, std::shared_ptr<http::Signal> wake,
                                     std::chrono::steady_clock::time_point deadline,
                                     std::function<bool()> ready, bool watch_stop = true) {
  if (watch_stop) turn->watch_stop(wake);
  for (;;) {
    if (watch_stop && turn->stopped()) co_return Waited::Stopped;
    if (ready()) co_return Waited::Ready;
    if (std::chrono::steady_clock::now() >= deadline) co_return Waited::TimedOut;
    co_await wake->wait_until(deadline);
  }
}

// Runs `fn` on the pool within `limit`, racing the stop.
template <class T>
http::Task<std::variant<T, Waited, std::monostate>> run_on_pool(const AgentTurnContext* turn,
                                                                std::function<T()> fn,
                                                                std::chrono::milliseconds limit,
                                                                bool watch_stop = true) {
  auto wake = http::Signal::make();
  auto cell = start_pool_job<T>(std::move(fn), wake);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::function<bool()> ready = [cell] { return job_done(*cell); };
  const Waited w = co_await wait_ready(turn, wake, deadline, std::move(ready), watch_stop);
  if (w != Waited::Ready) co_return w;
  std::lock_guard lock(cell->mutex);
  if (cell->failed) co_return std::monostate{};
  co_return std::move(*cell->value);
}

// A tool call prepared on the blocking pool within the prepare limit.
inline http::Task<std::variant<agent::prepare::PreparedCall, Waited, std::monostate>> prepare_on_pool(
    AgentTurnContext* turn, ToolCall call) {
  agent::prepare::ReadCallContext ctx = read_call_context(*turn);
  std::function<agent::prepare::PreparedCall()> fn = [call, ctx] {
    return agent::prepare::prepare_call(call, ctx);
  };
  co_return co_await run_on_pool<agent::prepare::PreparedCall>(turn, std::move(fn), turn->limits.prepare);
}

}  // namespace tv4::agent::driver::detail
