#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tv4::runtime {

// Directories sampled while a long child runs, so that download or unpack
// work with no output still counts as progress.
struct ActivityWatch {
  struct DotEntryRule {
    std::filesystem::path dir;
    std::optional<std::string> package_name;
  };

  std::vector<std::filesystem::path> plain;
  // As plain, but the newest files are opened to read their current size.
  std::vector<std::filesystem::path> fresh;
  std::vector<DotEntryRule> dot_entries;

  // Appends one dot-entry rule: the entries of `dir` starting with "." (and,
  // with a name, named ".<name>-<anything>").
  ActivityWatch& add_dir(std::filesystem::path dir, std::optional<std::string> name);
};

struct WatchedUsage {
  std::uint64_t bytes = 0;      // saturating sum of sizes
  std::uint64_t signature = 0;  // only equality has meaning

  bool operator==(const WatchedUsage&) const = default;
};

// Walks at most 50,000 entries per root and opens at most 32 files per root;
// never fails: unreadable parts contribute nothing.
WatchedUsage watched_usage(const ActivityWatch& watch);

}  // namespace tv4::runtime
