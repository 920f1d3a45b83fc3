#pragma once
// run_template: one of the contract's fixed commands with checked values,
// run without a shell; a reversible one records how to set the old value back.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>

#include "agent_tools/prepare.hpp"
#include "agent_tools/undo_journal.hpp"
#include "exec/command.hpp"

namespace tv4::templates {

struct TemplateRun {
  nlohmann::json result;  // {"kind":"template_result", ...}
  std::optional<agent_tools::undo::RecordedCommand> undo;
};

// After approval, on the blocking pool. The error is an agent tool error value.
std::expected<TemplateRun, nlohmann::json> run_template_task(const PreparedTemplate& prepared,
                                                             const exec::CommandRunner& runner);

}  // namespace tv4::templates
