#pragma once
// The optimizer run registry: one run per tool, and none beside a run for
// "all". A slot holds its key until it is dropped.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/locked.hpp"
#include "http/message.hpp"

namespace tv4::pc_ops {

using OptimizerRegistry = app::Locked<std::set<std::string>>;

class OptimizerSlot {
 public:
  OptimizerSlot(std::shared_ptr<OptimizerRegistry> registry, std::string key);
  ~OptimizerSlot();
  OptimizerSlot(OptimizerSlot&& other) noexcept;
  OptimizerSlot& operator=(OptimizerSlot&&) = delete;
  OptimizerSlot(const OptimizerSlot&) = delete;
  OptimizerSlot& operator=(const OptimizerSlot&) = delete;

  const std::string& key() const { return key_; }

 private:
  std::shared_ptr<OptimizerRegistry> registry_;
  std::string key_;
};

// "all", the catalogue id, or "claude-code" for an id outside the catalogue.
std::string optimizer_key(std::string_view tool_id);
// None when the tool, or "all", already runs, or "all" is asked while anything runs.
std::optional<OptimizerSlot> claim_optimizer_slot(const std::shared_ptr<OptimizerRegistry>& registry,
                                                  std::string_view tool_id);
std::vector<std::string> running_optimizers(const OptimizerRegistry& registry);

// Picked by the exact tag, without normalisation.
std::string_view optimizer_busy_text(std::string_view lang);
http::Response optimizer_busy_reply(std::string_view tool_id, std::string_view lang);

}  // namespace tv4::pc_ops
