#pragma once

// Stand-ins for records that other modules own and that the shared state
// only holds. Each is replaced by the owner's type when that module lands;
// nothing here reads their contents.

namespace tv4::main::seam {

struct BehaviorEventRecord {};  // one queued telemetry event
struct CloudSession {};         // the cached cloud session
struct PendingLogin {};
struct UndoJournal {};  // the agent tools' undoable changes         // a login waiting for its callback

}  // namespace tv4::main::seam
