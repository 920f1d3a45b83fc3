#pragma once

// heal_network_proxy and switch_provider_profile: the legacy CC Switch /
// Magpie scan that repoints tools at a stopped local proxy, the cloud
// reachability probe, and the provider re-sync.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_state/app_state.hpp"
#include "pc_ops/outcome.hpp"
#include "pc_ops/pending_ops.hpp"
#include "pc_ops/stream.hpp"

namespace tv4::pc_ops {

struct ScanCounts {
  std::size_t healed = 0;
  std::size_t left = 0;
  std::optional<std::vector<std::uint16_t>> dead_ports;  // none: the scan failed
};

enum class ProbeResult { Failed, Passed, Skipped };

// (title, summary) of a proxy repair.
std::pair<std::string, std::string> heal_proxy_summary(std::string_view lang, const ScanCounts& counts,
                                                       ProbeResult probe);

struct ProbeReport {
  ProbeResult result = ProbeResult::Skipped;
  std::optional<std::string> line;
  std::string level;  // "ok" or "warn"
};

// One GET without credentials and a 5 s overall limit; the texts differ a
// little between the two runners.
ProbeReport probe_cloud(const std::string& url, OpForm form);

PcOpOutcome heal_network_proxy(const app_state::AppState& state, std::string_view op_id,
                               std::string_view lang, bool relay_text_mode, OpForm form,
                               const ProgressFn& progress, const std::string& probe_url);

PcOpOutcome switch_provider_profile(const app_state::AppState& state, std::string_view op_id,
                                    const nlohmann::json& params, std::string_view lang, OpForm form);

}  // namespace tv4::pc_ops
