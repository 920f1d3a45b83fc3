#pragma once

#include "state/desktop_state.hpp"

namespace tv4::state {

inline constexpr const char* kSampleAppId = "codex-desktop";
inline constexpr const char* kSampleSnapshotId = "snap-codex-init-001";

// The initial record used when no state file can be loaded: default
// endpoints and switches, a Codex Desktop sample and fresh doctor rows.
DesktopState seed_desktop_state();

// On a machine that never held a state file: drops the Codex Desktop sample
// unless USERPROFILE (else HOME) holds .codex/config.toml.
void prune_seed_samples(DesktopState& state);

}  // namespace tv4::state
