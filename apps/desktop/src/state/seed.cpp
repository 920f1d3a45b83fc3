#include "state/seed.hpp"
#include "blueprint/endpoint_settings.hpp"
#include "common/digest.hpp"
#include "common/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/utf8.hpp"
#include "server/doctor_scan.hpp"
#include "vault/vault.hpp"

namespace tv4::state {

DesktopState seed_desktop_state() {
  DesktopState s;
  s.installed_apps[kSampleAppId] =
      InstalledAppRecord{true, true, false, "none", std::string(kSampleSnapshotId)};
  s.snapshots.push_back(SnapshotRecord{
      kSampleSnapshotId, kSampleAppId, "Codex Desktop Phase 1 portable setup & TOML literal path calibration",
      digest::sha256_hex("codex-desktop:phase1:init:v1"), server::utc_now_text(), false});

  // The vendor's relay, from the one place that names the vendor's addresses.
  const std::string relay = blueprint::endpoint_settings().relay_api_endpoint;
  s.api_endpoints = ApiEndpoints{relay + "/v1", relay + "/api", relay + "/openai"};
  // Every other member keeps its default, which is the seed value.
  server::run_doctor_scan_default(s, std::nullopt);
  return s;
}

void prune_seed_samples(DesktopState& state) {
  // The first variable that is set, valid UTF-8 and not blank wins; its value
  // is then used as it is.
  std::optional<std::string> home;
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) continue;
    std::string_view v(raw);
    if (!runtime::is_valid_utf8(v) || text::trim(v).empty()) continue;
    home = std::string(v);
    break;
  }
  if (home) {
    struct stat st {};
    const std::filesystem::path config = std::filesystem::path(*home) / ".codex" / "config.toml";
    if (::stat(config.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return;
  }
  state.installed_apps.erase(kSampleAppId);
  std::erase_if(state.snapshots, [](const SnapshotRecord& r) { return r.snapshot_id == kSampleSnapshotId; });
}

}  // namespace tv4::state
