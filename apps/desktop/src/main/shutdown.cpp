#include "main/shutdown.hpp"

#include <signal.h>

#include <atomic>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tv4::main {

namespace asio = boost::asio;

namespace {

// Destroying a signal_set puts back the default action, so the sets are
// never destroyed: each stays reachable from here until the process ends.
// Once its runtime is gone Asio's handler only writes to a closed pipe.
struct KeptSignals {
  explicit KeptSignals(const asio::any_io_executor& ex) : set(ex) {}
  asio::signal_set set;
  KeptSignals* next = nullptr;
};
std::atomic<KeptSignals*> g_kept{nullptr};

KeptSignals& keep_new_set(const asio::any_io_executor& ex) {
  auto* kept = new KeptSignals(ex);
  kept->next = g_kept.load();
  while (!g_kept.compare_exchange_weak(kept->next, kept)) {
  }
  return *kept;
}

}  // namespace

http::Task<void> shutdown_signal(app_state::AppState state, std::shared_ptr<http::Signal> listening) {
  auto ex = co_await asio::this_coro::executor;
  asio::signal_set& set = keep_new_set(ex).set;
  boost::system::error_code term_error, int_error;
  set.add(SIGTERM, term_error);
  set.add(SIGINT, int_error);
  if (listening) listening->notify();
  // Without a SIGINT listener there is no Ctrl-C wait either, and a failed
  // wait counts as Ctrl-C; with only SIGTERM missing, SIGINT still stops us.
  if (!int_error) {
    boost::system::error_code ec;
    co_await set.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  state.shutdown->set();
}

}  // namespace tv4::main
