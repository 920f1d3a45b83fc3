#include "state/seed.hpp"

#include <algorithm>
#include <string>

#include "endpoints/endpoint_settings.hpp"

namespace tv4::state {

DesktopState seed_record() {
  DesktopState s;
  // The vendor's relay, from the one place that names the vendor's addresses.
  const std::string relay = endpoints::endpoint_settings().relay_api_endpoint;
  s.api_endpoints = ApiEndpoints{relay + "/v1", relay + "/api", relay + "/openai"};
  // Every other member keeps its default, which is the seed value.
  return s;
}

bool drop_seed_samples(DesktopState& state) {
  bool dropped = false;
  // Only the record exactly as the old seed wrote it: anything the user's own
  // runs changed on it is theirs.
  const InstalledAppRecord sample{true, true, false, "none", std::string(kSampleSnapshotId)};
  if (auto it = state.installed_apps.find(kSampleAppId);
      it != state.installed_apps.end() && it->second == sample) {
    state.installed_apps.erase(it);
    dropped = true;
  }
  dropped |= std::erase_if(state.snapshots, [](const SnapshotRecord& r) {
               return r.snapshot_id == kSampleSnapshotId && r.summary == kSampleSnapshotSummary;
             }) > 0;
  return dropped;
}

}  // namespace tv4::state
