#include "pc_ops/outcome.hpp"

#include "i18n/lang.hpp"

namespace tv4::pc_ops {

nlohmann::ordered_json outcome_json(const PcOpOutcome& o) {
  nlohmann::ordered_json v = {
      {"ok", o.ok}, {"op_id", o.op_id}, {"title", o.title}, {"summary", o.summary}, {"details", o.details}};
  if (o.snapshot_id) v["snapshot_id"] = *o.snapshot_id;
  return v;
}

nlohmann::json serialize_outcome(const PcOpOutcome& o) {
  nlohmann::json v = {
      {"ok", o.ok}, {"op_id", o.op_id}, {"title", o.title}, {"summary", o.summary}, {"details", o.details}};
  if (o.snapshot_id) v["snapshot_id"] = *o.snapshot_id;
  return v;
}

std::string_view pick_lang_text(std::string_view lang, std::string_view zh, std::string_view en,
                                std::string_view ru) {
  const std::string_view tag = i18n::normalize_ui_lang(lang);
  if (tag == "zh" || tag == "zh-TW") return zh;
  if (tag == "ru") return ru;
  return en;
}

}  // namespace tv4::pc_ops
