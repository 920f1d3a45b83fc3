#pragma once

// The first phase of the usage report: find the AI tools' own session logs,
// read them under a time budget and a file cap, and turn every usage record
// inside the day window into one UsageEvent. Never fails: whatever cannot be
// found, read or understood is skipped in silence.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv4::usage_report {

struct ScanWindow {
  std::uint32_t window_days = 7;
  std::chrono::year_month_day today{};
  std::chrono::year_month_day start{};
  std::string start_date;  // "%Y-%m-%d"
  std::string end_date;
  // Files modified before this are not opened; 0 when the subtraction would
  // go below the epoch's range.
  timespec mtime_cutoff{};
  std::chrono::steady_clock::time_point started{};

  bool contains(std::string_view date) const { return start_date <= date && date <= end_date; }
};

struct UsageEvent {
  std::string date;  // local "%Y-%m-%d"
  std::uint8_t hour = 0;
  std::string_view tool_id;  // one of the fixed tool ids
  std::string model;
  std::string session;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_creation_tokens = 0;
  double cost_usd = 0.0;
  bool operator==(const UsageEvent&) const = default;
};

struct ScanClock {
  std::function<std::chrono::system_clock::time_point()> system_now = [] {
    return std::chrono::system_clock::now();
  };
  std::function<std::chrono::steady_clock::time_point()> steady_now = [] {
    return std::chrono::steady_clock::now();
  };
  // Reading stops once more than this has passed since the scan started.
  std::chrono::milliseconds budget{3500};
};

struct ScanResult {
  ScanWindow window;
  std::vector<UsageEvent> events;            // in source order
  std::vector<std::string> scanned_sources;  // sources with at least one event
  // Walked sources that found kMaxFilesPerSource files or more and read only
  // the newest that many, in source order.
  std::vector<std::string> capped_sources;
};

inline constexpr std::size_t kMaxFilesPerSource = 1500;
inline constexpr std::size_t kMaxLineBytes = 2'097'152;
inline constexpr std::size_t kMaxModelChars = 96;

std::uint32_t clamp_window_days(std::uint32_t days);
ScanWindow make_window(std::uint32_t days, const ScanClock& clock);

// HOME as text; nullopt when it is unset, blank or not UTF-8.
std::optional<std::string> home_from_env();

// Runs every source over the home directory; an absent or blank home runs
// none. The files of a source are read on up to `workers` threads (the
// caller's included); the result is the one a single thread gives.
ScanResult scan_logs(const std::optional<std::string>& home, std::uint32_t days, const ScanClock& clock = {},
                     unsigned workers = 1);

// Threads a report may read with: at most 4, and 2 fewer than the blocking
// pool it runs on has, so other handlers always find a thread there; 1 when
// it runs on no pool or a small one.
unsigned scan_workers(unsigned blocking_threads);

struct FileCandidate {
  std::filesystem::path path;
  timespec mtime{};
  bool mtime_known = false;
};

// The walk: regular files below `root` (levels counted from 0) whose
// extension is `ext` ignoring ASCII case and that are not older than the
// cutoff, all of them, appended to `out`. Symbolic links are neither
// directories nor files here. `out_of_time`, when given, is asked before each
// directory is listed and ends the walk.
void collect_files(const std::filesystem::path& root, std::string_view ext, std::uint32_t level_limit,
                   const timespec& mtime_cutoff, std::vector<FileCandidate>& out,
                   const std::function<bool()>& out_of_time = {});
// The newest kMaxFilesPerSource of the candidates, newest first (equal times
// by path; unknown times last). `capped` tells whether the cap was reached.
std::vector<std::filesystem::path> newest_files(std::vector<FileCandidate> candidates,
                                                bool* capped = nullptr);

struct DayAndHour {
  std::string date;
  std::uint8_t hour = 0;
  bool operator==(const DayAndHour&) const = default;
};

// An RFC 3339 date-time with a required offset, as a local date and hour.
std::optional<DayAndHour> local_day_and_hour(std::string_view text);
// Seconds since the epoch (milliseconds above 100,000,000,000) as a local date and hour.
std::optional<DayAndHour> epoch_day_and_hour(std::int64_t value);

// The first `max_chars` Unicode scalar values of valid UTF-8 text.
std::string cut_chars(std::string_view text, std::size_t max_chars = kMaxModelChars);
bool is_valid_utf8(std::string_view bytes);
// Trims Unicode white space at both ends.
std::string_view trim_space(std::string_view text);

}  // namespace tv4::usage_report
