#pragma once

// Engine-internal: the Asio objects behind Runtime. Included only by the
// engine's own sources.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "http/async.hpp"

namespace tv4::http {

struct Runtime::Impl {
  explicit Impl(unsigned blocking_threads) : pool(blocking_threads == 0 ? 1 : blocking_threads) {}

  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
      io.get_executor()};
  boost::asio::thread_pool pool;
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};
  Runtime* owner = nullptr;

  void mark_pool_thread();
};

}  // namespace tv4::http
