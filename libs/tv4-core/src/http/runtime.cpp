#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "http/async.hpp"
#include "http/blocking_pool.hpp"
#include "http/in_place.hpp"
#include "http/loop.hpp"
#include "http/runtime_impl.hpp"

namespace tv4::http {

namespace asio = boost::asio;

namespace {
thread_local Runtime* t_runtime = nullptr;
thread_local Loop* t_loop = nullptr;
}  // namespace

asio::io_context* this_thread_loop() { return t_loop; }

void Signal::notify() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    notified_ = true;
    waker = std::move(waker_);
    waker_ = nullptr;
  }
  if (waker) waker();
}

void Signal::on_notify(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!notified_) {
      waker_ = std::move(fn);
      return;
    }
    notified_ = false;
  }
  fn();
}

Task<bool> Signal::wait_until(Clock::time_point deadline) {
  // A notify already there costs no timer (whose arming may be a system call).
  {
    std::lock_guard lock(mutex_);
    if (notified_) {
      notified_ = false;
      co_return true;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  // On a loop of the runtime the loop's shared timer keeps the deadline.
  Loop* loop = t_loop;
  if (loop && &asio::query(ex, asio::execution::context_as<asio::execution_context&>) !=
                  static_cast<asio::execution_context*>(loop))
    loop = nullptr;
  const bool shared = loop && deadline != Clock::time_point::max();
  auto timer = std::make_shared<asio::steady_timer>(ex, shared ? Clock::time_point::max() : deadline);
  std::optional<Loop::Deadlines::Key> key;
  if (shared)
    key = loop->deadlines.add(deadline, [weak = std::weak_ptr<asio::steady_timer>(timer)] {
      if (auto t = weak.lock()) t->cancel();
    });
  {
    std::lock_guard lock(mutex_);
    if (notified_) {
      notified_ = false;
      if (key) loop->deadlines.remove(*key);
      co_return true;
    }
    // The cancel runs on the waiter's loop, so after the wait below has
    // started even when notify comes from another thread now; at once when
    // notify comes from that loop itself (the waiter is suspended then).
    // The waker holds the timer weakly: when the waiter's runtime is torn down
    // without resuming it, a late notify from another thread must not keep the
    // timer alive past its io_context.
    // The loop's life is held while the timer is: its handlers cannot be
    // destroyed meanwhile, so this thread never drops the last reference.
    waker_ = [weak = std::weak_ptr<asio::steady_timer>(timer), life = t_loop ? t_loop->life : nullptr] {
      std::unique_lock<std::mutex> hold;
      if (life) {
        hold = std::unique_lock(life->mutex);
        if (!life->open) return;
      }
      if (auto t = weak.lock()) asio::dispatch(t->get_executor(), [t] { t->cancel(); });
    };
  }
  boost::system::error_code ec;
  std::tie(ec) = co_await timer->async_wait(kInPlace);
  if (key) loop->deadlines.remove(*key);
  std::lock_guard lock(mutex_);
  waker_ = nullptr;
  bool notified = notified_;
  notified_ = false;
  co_return notified;
}

struct QuietWatch::State {
  std::mutex mutex;
  std::function<void()> fn;  // emptied when the watch is dropped
  std::shared_ptr<Signal> signal;

  void fire() {
    std::function<void()> f;
    {
      std::lock_guard lock(mutex);
      f = std::move(fn);
      fn = nullptr;
    }
    if (f) f();
  }
};

QuietWatch::QuietWatch(std::shared_ptr<Flag> flag, Clock::duration quiet, std::function<void()> fn)
    : flag_(std::move(flag)), fn_(std::move(fn)) {
  if (!t_loop || quiet <= Clock::duration::zero()) {
    start();
    return;
  }
  loop_ = t_loop;
  const auto until = Clock::now() + quiet;
  if (loop_->deadlines.armed_by(until)) {
    // The watch outlives its entry (the destructor removes it): `this` will do.
    key_ = loop_->deadlines.add(until, [this] { start(); });
    return;
  }
  // On an idle loop arming the timer is a system call on the way to the
  // upstream, dearer than watching at once. It is armed once this wait is
  // over (posted: after the answer goes out), for the waits that follow.
  warm_ = quiet;
  start();
}

void QuietWatch::start() {
  key_.reset();
  state_ = std::make_shared<State>();
  state_->fn = std::move(fn_);
  state_->signal = Signal::make();
  state_->signal->on_notify([weak = std::weak_ptr<State>(state_)] {
    if (auto s = weak.lock()) s->fire();
  });
  flag_->watch(state_->signal);
}

QuietWatch::~QuietWatch() {
  if (key_) loop_->deadlines.remove(*key_);
  if (warm_) {
    asio::post(*loop_, [loop = loop_, at = Clock::now() + *warm_] { loop->deadlines.keep_armed(at); });
  }
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->fn = nullptr;
}

void Flag::set() {
  std::vector<std::weak_ptr<Signal>> watchers;
  {
    std::lock_guard lock(mutex_);
    if (value_.load(std::memory_order_relaxed)) return;
    value_.store(true, std::memory_order_release);
    watchers.swap(watchers_);
  }
  for (auto& w : watchers)
    if (auto s = w.lock()) s->notify();
}

void Flag::watched() {
  {
    std::lock_guard lock(mutex_);
    if (watched_) return;
    watched_ = true;
  }
  first_watched();
}

void Flag::first_watched() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    fn = std::move(on_watch_);
    on_watch_ = nullptr;
  }
  if (fn) fn();
}

void Flag::on_first_watch(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (!watched_) {
      on_watch_ = std::move(fn);
      return;
    }
  }
  fn();
}

void Flag::watch(const std::shared_ptr<Signal>& signal) {
  watched();
  {
    std::lock_guard lock(mutex_);
    if (!value_.load(std::memory_order_relaxed)) {
      std::erase_if(watchers_, [](const std::weak_ptr<Signal>& w) { return w.expired(); });
      watchers_.push_back(signal);
      return;
    }
  }
  signal->notify();
}

Task<void> Flag::wait() {
  auto signal = Signal::make();
  watch(signal);
  while (!is_set()) co_await signal->wait_for(std::chrono::hours(24));
}

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options.blocking_threads)) {
  impl_->owner = this;
  unsigned n = options.io_threads == 0 ? 1 : options.io_threads;
  for (unsigned i = 0; i < n; ++i) {
    impl_->loops.push_back(std::make_unique<Loop>());
    impl_->work.emplace_back(impl_->loops.back()->get_executor());
  }
  for (unsigned i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this, i] {
      t_runtime = this;
      t_loop = impl_->loops[i].get();
      impl_->loops[i]->run();
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  if (impl_->stopped.exchange(true)) return;
  impl_->work.clear();
  for (auto& loop : impl_->loops) loop->stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->pool.stop();
  impl_->pool.join();
}

void Runtime::spawn(Task<void> task) {
  // A task started by a task stays on its thread; others take the loops in turn.
  asio::io_context& loop = (t_runtime == this && t_loop) ? *t_loop : impl_->pick();
  // Each loop is run by one thread: its tasks need no strand.
  asio::co_spawn(loop, std::move(task), asio::detached);
}

void Runtime::on_each_io_thread(std::function<void()> fn) {
  bool inside = false;
  for (auto& loop : impl_->loops) inside = inside || loop.get() == t_loop;
  auto left = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(impl_->loops.size()));
  for (auto& loop : impl_->loops)
    asio::post(*loop, [fn, left] {
      fn();
      left->count_down();
    });
  // A stopped runtime runs nothing; its own thread must not wait for itself.
  if (!inside && !impl_->stopped) left->wait();
}

Runtime* current_runtime() { return t_runtime; }

unsigned blocking_threads(Runtime& rt) { return rt.impl().blocking; }

void Runtime::Impl::mark_pool_thread() { t_runtime = owner; }

Task<void> run_blocking(std::function<void()> fn) {
  Runtime* rt = t_runtime;
  if (rt == nullptr) {
    fn();
    co_return;
  }
  std::exception_ptr error;
  auto& impl = rt->impl();
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&impl, &fn, &error](auto handler) {
        asio::post(impl.pool, [&impl, &fn, &error, handler = std::move(handler)]() mutable {
          impl.mark_pool_thread();
          try {
            fn();
          } catch (...) {
            error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
}

Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  std::tie(ec) = co_await timer.async_wait(kInPlace);
}

void spawn(Task<void> task) {
  if (t_runtime) t_runtime->spawn(std::move(task));
}

}  // namespace tv4::http
