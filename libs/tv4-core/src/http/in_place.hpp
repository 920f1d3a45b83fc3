#pragma once

// The completion token the engine's coroutines await Asio operations with.
// An operation made with `deferred` is awaited by the awaiting coroutine
// itself; `use_awaitable` starts one more coroutine per read, write and wait,
// with a frame to allocate and a layer to resume on the way back. The result
// comes as a tuple, the error code first: `std::tie(ec, n) = co_await ...`.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <tuple>

namespace tv4::http {

inline constexpr auto kInPlace = boost::asio::as_tuple(boost::asio::deferred);

}  // namespace tv4::http
