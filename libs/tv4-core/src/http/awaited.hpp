#pragma once

#include <cstddef>

namespace tv4::http {

// Upstream answers awaited on the calling thread's loop. While some are, the
// loop mostly has their arrivals queued already, and a read started at once
// would mostly find nothing yet and cost a receive that fails: such a read is
// started after the work already queued instead.
inline thread_local std::size_t awaited_answers = 0;

}  // namespace tv4::http
