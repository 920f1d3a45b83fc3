/*
 * Admits optimizer runs by keeping the keys of the running ones in a set behind one lock and
 * giving each admitted run a movable token whose destructor takes its key out again. A claim maps
 * the tool id to a key, then checks and inserts it in one critical section, so two simultaneous
 * claims for the same tool cannot both succeed. A refused claim changes nothing, and the busy text
 * and 409 reply put the refusal into words.
 */
#include "pc_ops/optimizer_slot.hpp"

#include <nlohmann/json.hpp>

#include "http/sse.hpp"
#include "tool_optimizer/detect.hpp"

namespace tv4::pc_ops {

OptimizerSlot::OptimizerSlot(std::shared_ptr<OptimizerRegistry> registry, std::string key)
    : registry_(std::move(registry)), key_(std::move(key)) {}

// Moving leaves the source with a null registry pointer, which its destructor tests, so the key is
// erased once, by the last holder.
OptimizerSlot::OptimizerSlot(OptimizerSlot&& other) noexcept
    : registry_(std::move(other.registry_)), key_(std::move(other.key_)) {}

OptimizerSlot::~OptimizerSlot() {
  if (registry_) registry_->with([&](std::set<std::string>& keys) { keys.erase(key_); });
}

std::string optimizer_key(std::string_view tool_id) {
  if (tool_id == "all") return "all";
  if (const auto* row = tool_optimizer::find_tool(tool_id)) return std::string(row->id);
  return std::string(tool_optimizer::tool_catalogue().front().id);
}

std::optional<OptimizerSlot> claim_optimizer_slot(const std::shared_ptr<OptimizerRegistry>& registry,
                                                  std::string_view tool_id) {
  std::string key = optimizer_key(tool_id);
  const bool admitted = registry->with([&](std::set<std::string>& keys) {
    // While "a" runs, "b" is admitted but "a" and "all" are refused; while "all" runs, every claim
    // is refused.
    if (keys.contains(key) || keys.contains("all") || (key == "all" && !keys.empty())) return false;
    keys.insert(key);
    return true;
  });
  if (!admitted) return std::nullopt;
  return OptimizerSlot(registry, std::move(key));
}

std::vector<std::string> running_optimizers(const OptimizerRegistry& registry) {
  return registry.with(
      [](const std::set<std::string>& keys) { return std::vector<std::string>(keys.begin(), keys.end()); });
}

std::string_view optimizer_busy_text(std::string_view lang) {
  if (lang == "zh" || lang == "zh-CN") return "这个工具正在优化中，请等它完成。";
  if (lang == "zh-TW" || lang == "zh-HK") return "這個工具正在優化中，請等它完成。";
  if (lang == "ja") return "このツールは最適化中です。終わるまでお待ちください。";
  if (lang == "ko") return "이 도구는 최적화 중이에요. 끝날 때까지 기다려 주세요.";
  if (lang == "ru") return "Этот инструмент уже оптимизируется. Дождитесь окончания.";
  return "This tool is already being optimized. Please wait for it to finish.";
}

http::Response optimizer_busy_reply(std::string_view tool_id, std::string_view lang) {
  nlohmann::ordered_json body = {{"code", "OPTIMIZER_BUSY"},
                                 {"error", "busy"},
                                 {"tool_id", tool_id},
                                 {"message", optimizer_busy_text(lang)}};
  return http::status_json_reply(409, body);
}

}  // namespace tv4::pc_ops
