#pragma once

// Records that other modules own and that the shared state only holds.

#include <chrono>
#include <string>

#include "telemetry/event.hpp"

namespace tv4::main::seam {

using BehaviorEventRecord = telemetry::BehaviorEventRecord;
// A login waiting for its callback, keyed by its state.
struct PendingLogin {
  std::string state;
  std::string code_verifier;
  std::string redirect_uri;
  std::string token_endpoint;
  std::string client_id;
  std::string client_nonce;
  std::chrono::steady_clock::time_point started_at{};
};

}  // namespace tv4::main::seam
