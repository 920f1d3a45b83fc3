#pragma once
// The time limits of an agent turn, fixed in production and scaled down by
// tests, and the launcher of a streamed PC operation that tests replace.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "http/async.hpp"
#include "http/channel.hpp"

namespace tv4::agent::prepare {
struct ReadCallContext;
}
namespace tv4::cloud_client {
struct ToolCall;
}

namespace tv4::agent::limits {

struct AgentLimits {
  std::chrono::milliseconds leg{600'000};
  std::chrono::milliseconds step{1'500'000};
  std::chrono::milliseconds card_wait{600'000};
  std::chrono::milliseconds prepare{15'000};
  std::chrono::milliseconds read_call{15'000};
  std::chrono::milliseconds read_deadline{14'000};
  std::chrono::milliseconds environment{20'000};
  std::chrono::milliseconds op_deadline{1'200'000};
  std::chrono::milliseconds template_grace{60'000};
};

// Runs one PC operation and writes its event frames; the sender goes when it ends.
using PcOpLauncher = std::function<http::Task<void>(std::string op_id, nlohmann::json params,
                                                    std::string lang, http::BodySender frames)>;

// Runs one read tool on a blocking-pool thread.
using ReadExecutor =
    std::function<nlohmann::json(const cloud_client::ToolCall&, const agent::prepare::ReadCallContext&)>;

}  // namespace tv4::agent::limits
