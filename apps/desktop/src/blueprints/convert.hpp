#pragma once

// Turns a catalogue entry into a blueprint the executor runs as it is: the
// fields each action needs are picked, incomplete actions dropped, home paths
// moved into the sandbox, templates resolved against the signed ones, and the
// whole framed by a restore point of every file it touches and a record of
// the blueprint that configured them.

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blueprint/actions.hpp"
#include "blueprint/executor.hpp"
#include "blueprints/catalogue.hpp"
#include "platform/locations.hpp"

namespace tv4::blueprints {

struct BlueprintStep {
  blueprint::BlueprintActionKind action;
  // None: the executor places the action by its content.
  std::optional<blueprint::ActionPhase> phase;

  bool operator==(const BlueprintStep&) const = default;
};

// A program the entry's result needs but does not install (check_program).
struct ProgramCheck {
  std::string program;
  std::string note;  // what goes without it

  bool operator==(const ProgramCheck&) const = default;
};

struct Blueprint {
  std::string id;
  std::string kind;
  std::string version;
  nlohmann::json title;
  std::optional<nlohmann::json> summary;
  std::vector<std::string> supported_os;
  std::vector<std::string> depends_on;
  std::vector<std::string> conflicts_with;
  // A leading backup_snapshot, the converted actions, the calibration record.
  std::vector<BlueprintStep> actions;
  std::vector<ProgramCheck> checks;

  // The steps as the executor takes them, each phase carried by its
  // credential flag.
  blueprint::ActionList action_list() const;

  bool operator==(const Blueprint&) const = default;
};

inline constexpr std::string_view kSandboxHome = "${SANDBOX_HOME}";

// "~/x" and "~\x" become "${SANDBOX_HOME}/x" (backslashes of the second turned
// into slashes), "~" alone the placeholder; anything else is only trimmed.
std::string normalize_target_path(std::string_view path);

// Value entries first (items whose location is blank are dropped), then one
// removal per non-blank `strip_keys` text.
std::vector<blueprint::PatchEntryItem> build_patch_entries(const std::vector<RawPatchItem>& items,
                                                           const std::vector<std::string>& strip_keys);

// Fails only for a refused shim name, a missing template or a template whose
// digest does not match its content. Actions meant for other systems are
// left out, and on Linux an action's Linux location replaces its own.
std::expected<Blueprint, std::string> convert_entry(const RawBlueprintEntry& entry,
                                                    const TemplateMap& templates,
                                                    platform::Os os = platform::current_os());

}  // namespace tv4::blueprints
