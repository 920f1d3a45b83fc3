/*
 * Turns an outcome into JSON in two key orders, insertion order and nlohmann's sorted default, and
 * leaves out the snapshot key rather than writing null when there is no snapshot.
 */
#include "pc_ops/outcome.hpp"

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

}  // namespace tv4::pc_ops
