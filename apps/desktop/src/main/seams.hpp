#pragma once

// Stand-ins for records that other modules own and that the shared state
// only holds. Each is replaced by the owner's type when that module lands;
// nothing here reads their contents.

#include <filesystem>

namespace tv4::main::seam {

struct DesktopState {};  // the persisted desktop state
struct SnapshotStore {   // the restore-point store: only the path of snapshots.db
  std::filesystem::path path;
};
struct EndpointScanCache {};    // cached tool endpoint scan
struct DeadProxyCache {};       // cached dead-proxy findings
struct BehaviorEventRecord {};  // one queued telemetry event
struct CloudSession {};         // the cached cloud session
struct PendingLogin {};         // a login waiting for its callback

}  // namespace tv4::main::seam
