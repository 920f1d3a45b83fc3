#pragma once

// The process-wide cache of the global npm listing. Installs clear it so that
// the next reader lists the packages again.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tv4::blueprints {

struct NpmGlobalCache {
  // When the entry was filled; absent while the cache is empty.
  std::optional<std::chrono::steady_clock::time_point> filled_at;
  // The output of `npm ls -g --depth=0 --json`, absent when it could not be run.
  std::optional<std::string> listing;
  // Set when a holder left its section by an exception.
  bool poisoned = false;
};

class NpmCacheLock {
 public:
  NpmCacheLock(std::unique_lock<std::mutex> lock, NpmGlobalCache& cache);
  ~NpmCacheLock();
  NpmCacheLock(NpmCacheLock&&) noexcept = default;
  NpmCacheLock& operator=(NpmCacheLock&&) = delete;

  NpmGlobalCache& operator*() { return *cache_; }
  NpmGlobalCache* operator->() { return cache_; }

 private:
  std::unique_lock<std::mutex> lock_;
  NpmGlobalCache* cache_;
  int uncaught_;
};

// An entry younger than this is reused.
inline constexpr std::chrono::seconds kNpmListingMaxAge{600};

// The held lock, and whether an earlier holder left by an exception.
std::pair<NpmCacheLock, bool> lock_npm_global_cache();
void invalidate_npm_global_cache();

}  // namespace tv4::blueprints
