#pragma once

// Deletes disposable files in a fixed list of places: the system temporary
// directory (older than a day), the application's own tmp and the npm, pip
// and uv download caches. Every root is checked before it is swept and the
// walk works on directory descriptors, so no link can redirect a deletion.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_state/app_state.hpp"
#include "pc_ops/outcome.hpp"
#include "pc_ops/stream.hpp"

namespace tv4::pc_ops {

struct CacheTarget {
  std::filesystem::path path;
  std::string step_id;  // "os_temp", "app_tmp" or "pkg_caches"
  std::string label;
  std::uint64_t min_age_secs = 0;
};

inline constexpr std::size_t kSweepEntryCap = 400;
inline constexpr unsigned kSweepDepth = 4;

// The targets in their fixed order, from TMPDIR, LOCALAPPDATA and the home.
std::vector<CacheTarget> cache_targets(const std::filesystem::path& data_dir);

// The resolved root when `target` may be swept, none when it is refused
// (also a path that is relative or holds "..", before anything is resolved).
std::optional<std::filesystem::path> validated_root(const CacheTarget& target,
                                                    const std::filesystem::path& data_dir);

struct SweepCount {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Removes the regular files at least `min_age_secs` old (0: all) under
// `dir`, at most 400 entries per directory and `depth` levels, never
// following a link, and the subdirectories left empty. `dir` is resolved
// once and then opened from "/" without following any link; it must be a
// directory of this user (or root's sticky /tmp).
SweepCount sweep_dir(const std::filesystem::path& dir, std::uint64_t min_age_secs, unsigned depth);

// Runs `sweep` while holding the core lock, without waiting for it; false
// when an install holds it.
using AppTmpGuard = std::function<bool(const std::function<void()>& sweep)>;
AppTmpGuard core_lock_guard(std::shared_ptr<app::Locked<app_state::CoreContext>> core);

PcOpOutcome clean_pc_cache_with(const std::filesystem::path& data_dir, std::string_view lang,
                                const ProgressFn& progress, const AppTmpGuard& guard);
PcOpOutcome clean_pc_cache(const std::filesystem::path& data_dir, std::string_view lang,
                           std::shared_ptr<app::Locked<app_state::CoreContext>> core);
PcOpOutcome clean_pc_cache_streamed(const std::filesystem::path& data_dir, std::string_view lang,
                                    const ProgressFn& progress,
                                    std::shared_ptr<app::Locked<app_state::CoreContext>> core);

// Bytes as megabytes with two decimals.
std::string format_mb(std::uint64_t bytes);

}  // namespace tv4::pc_ops
