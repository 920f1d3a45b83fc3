#pragma once

// Records that other modules own and that the shared state only holds. The
// empty ones are stand-ins until their owner's module lands.

#include "importers/dead_proxy.hpp"
#include "snapshot_store/store.hpp"
#include "state/desktop_state.hpp"
#include "telemetry/event.hpp"

namespace tv4::main::seam {

using DesktopState = state::DesktopState;
using SnapshotStore = snapshot_store::SnapshotStore;
using EndpointScanCache = importers::EndpointScanCache;
using DeadProxyCache = importers::DeadProxyCache;
using BehaviorEventRecord = telemetry::BehaviorEventRecord;
struct CloudSession {};  // the cached cloud session
struct PendingLogin {};  // a login waiting for its callback

}  // namespace tv4::main::seam
