#pragma once

// The second phase of the usage report: sum the scanned events, price them,
// pick a persona and seal the key figures, so the user sees one record that
// is checkable against a later rebuild on the same machine.

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "usage_report/scan.hpp"

namespace tv4::usage_report {

struct DailyUsagePoint {
  std::string date;
  std::uint64_t total_tokens = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
};

struct ToolUsageSummary {
  std::string tool_id;
  std::string display_name;
  std::uint64_t total_tokens = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  std::uint32_t sessions = 0;
  std::uint64_t events = 0;
  double estimated_usd = 0.0;
  double share_pct = 0.0;
};

struct ModelUsageSummary {
  std::string model;
  std::uint64_t total_tokens = 0;
  double share_pct = 0.0;
};

struct AuthoritySeal {
  std::string verify_code;
  std::string digest_sha256;
  std::string generated_at;
  std::string machine_tag;
  std::string os_label;
  std::string app_version;
  bool verified_local = false;
};

struct UsageReport {
  std::uint32_t window_days = 7;
  std::string start_date;
  std::string end_date;
  std::uint64_t total_tokens = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  double cache_hit_ratio = 0.0;
  double estimated_usd = 0.0;
  std::uint32_t active_days = 0;
  std::uint32_t total_sessions = 0;
  std::uint64_t total_events = 0;
  std::uint8_t peak_hour = 23;
  std::array<std::uint64_t, 24> hourly_histogram{};
  std::string persona_key;
  std::vector<std::string> scanned_sources;
  std::vector<DailyUsagePoint> daily_series;
  std::vector<ToolUsageSummary> by_tool;
  std::vector<ModelUsageSummary> by_model;
  AuthoritySeal seal;
  // Walked sources that reached their file cap: the report read only their
  // newest kMaxFilesPerSource files. Not sealed.
  std::vector<std::string> capped_sources;
};

// US dollars per million tokens.
struct ModelPrice {
  double input = 0.0;
  double output = 0.0;
  double cache_read = 0.0;
  double cache_write = 0.0;
  bool operator==(const ModelPrice&) const = default;
};

inline constexpr std::string_view kReportAppVersion = "0.14.2";
// Starts every seal digest input; seals compare only between builds that
// share it.
inline constexpr std::string_view kSealDomain = "tolvane/usage-seal/v1:";
static_assert(kSealDomain.size() == 22);

// The first price row whose key the lower-cased model contains.
ModelPrice model_price(std::string_view model);
std::string_view tool_display_name(std::string_view tool_id);
// "Linux x86_64" on the machine it runs on.
std::string os_label();

// What the seal covers beyond the figures: who and when.
struct SealContext {
  std::optional<std::string> home;
  std::string host_name;     // empty when unknown
  std::string generated_at;  // local "%Y-%m-%d %H:%M" of the scan's start
  std::string os_label;
};

// COMPUTERNAME, else HOSTNAME, else empty.
std::string host_name_from_env();
std::string machine_tag(std::string_view os_label, const std::optional<std::string>& home,
                        std::string_view host_name);

// Fills every figure of the report from a finished scan.
UsageReport aggregate(const ScanResult& scan, const SealContext& context);

// Scans the logs under `home` and aggregates them.
UsageReport scan_usage(const std::optional<std::string>& home, std::uint32_t days,
                       const ScanClock& clock = {}, unsigned workers = 1);
// HOME when set and not blank (untrimmed).
std::optional<std::string> home_dir();
// The report callers use: the real home, the real clock. Blocks up to the
// scan's budget plus the file in progress.
UsageReport build_report(std::uint32_t days);

nlohmann::ordered_json to_json(const UsageReport& report);

}  // namespace tv4::usage_report
