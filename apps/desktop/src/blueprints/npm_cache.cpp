#include "blueprints/npm_cache.hpp"

#include <exception>

namespace tv4::blueprints {

namespace {

struct Slot {
  std::mutex mutex;
  NpmGlobalCache cache;
};

Slot& slot() {
  static Slot s;
  return s;
}

}  // namespace

NpmCacheLock::NpmCacheLock(std::unique_lock<std::mutex> lock, NpmGlobalCache& cache)
    : lock_(std::move(lock)), cache_(&cache), uncaught_(std::uncaught_exceptions()) {}

NpmCacheLock::~NpmCacheLock() {
  if (lock_.owns_lock() && std::uncaught_exceptions() > uncaught_) cache_->poisoned = true;
}

std::pair<NpmCacheLock, bool> lock_npm_global_cache() {
  Slot& s = slot();
  std::unique_lock lock(s.mutex);
  const bool poisoned = s.cache.poisoned;
  return {NpmCacheLock(std::move(lock), s.cache), poisoned};
}

void invalidate_npm_global_cache() {
  auto [held, poisoned] = lock_npm_global_cache();
  (void)poisoned;
  held->listing.reset();
  held->filled_at.reset();
}

}  // namespace tv4::blueprints
