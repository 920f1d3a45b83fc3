#pragma once

#include <memory>

#include "app_state/app_state.hpp"
#include "http/async.hpp"

namespace tv4::main {

// Completes on the first SIGTERM or SIGINT, after setting the shutdown flag.
// `listening` is notified once the listeners are in place. They stay in place
// for the rest of the process, so a second signal during the final save or
// the clean-up after it is absorbed instead of killing the process.
http::Task<void> shutdown_signal(app_state::AppState state,
                                 std::shared_ptr<http::Signal> listening = nullptr);

}  // namespace tv4::main
