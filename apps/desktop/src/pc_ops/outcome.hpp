#pragma once

// The one result every PC operation ends in.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv4::pc_ops {

struct PcOpOutcome {
  bool ok = false;
  std::string op_id;
  std::string title;
  std::string summary;
  std::vector<std::string> details;
  std::optional<std::string> snapshot_id;

  bool operator==(const PcOpOutcome&) const = default;
};

// Members in declared order; `snapshot_id` only when present (the plain reply).
nlohmann::ordered_json outcome_json(const PcOpOutcome& outcome);
// The same members in ascending key order (inside event frames).
nlohmann::json serialize_outcome(const PcOpOutcome& outcome);

}  // namespace tv4::pc_ops
