#pragma once

#include "state/desktop_state.hpp"

namespace tv4::state {

// Earlier builds seeded a made-up Codex Desktop install and restore point.
// Files saved by them may still hold both; the loader drops them.
inline constexpr const char* kSampleAppId = "codex-desktop";
inline constexpr const char* kSampleSnapshotId = "snap-codex-init-001";
inline constexpr const char* kSampleSnapshotSummary =
    "Codex Desktop Phase 1 portable setup & TOML literal path calibration";

// The record's defaults with the vendor's relay endpoints: no doctor rows,
// no install, no restore point.
DesktopState seed_record();

// Drops the old sample install record and restore point when the record holds
// exactly them (fixed id, summary and record); true when anything was dropped.
bool drop_seed_samples(DesktopState& state);

}  // namespace tv4::state
