/*
 * Condenses watched directory trees into a byte total and a signature, so that two samples can be
 * compared for change. watched_usage sends the plain and fresh directories and the matching dot
 * entries through walk_root, which adds what it finds to one shared WatchedUsage by way of
 * count_size. What cannot be opened or examined is skipped, so a sample always comes back.
 */
#include "runtime/activity.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "text/utf8.hpp"

namespace tv4::runtime {

namespace {

constexpr std::size_t kMaxEntriesPerRoot = 50'000;
constexpr std::size_t kFreshFilesOpened = 32;

std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Signature terms are summed with wrap-around, so the order in which a directory lists its files
// does not matter.
void count_size(WatchedUsage& usage, std::uint64_t size) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  usage.bytes = size > max - usage.bytes ? max : usage.bytes + size;
  // The xor keeps a 0-byte file visible: it still adds a non-zero value.
  usage.signature += (size * 0x9e3779b97f4a7c15ULL) ^ 0x2545f4914f6cdd1dULL;
}

struct FreshFile {
  struct timespec mtime;
  std::uint64_t size;
  std::string path;
};

bool newer(const FreshFile& a, const FreshFile& b) {
  if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
  return a.mtime.tv_nsec > b.mtime.tv_nsec;
}

// Walks depth first with its own stack instead of recursion. The limit counts subdirectories too;
// reaching it ends both loops, but what was gathered so far still counts.
void walk_root(const std::string& root, bool fresh, WatchedUsage& usage) {
  std::vector<std::string> stack{root};
  std::vector<FreshFile> collected;
  std::size_t examined = 0;
  bool stop = false;
  while (!stack.empty() && !stop) {
    const std::string dir = std::move(stack.back());
    stack.pop_back();
    DIR* d = ::opendir(dir.c_str());
    // A root that is a plain file fails here as well, so such a dot entry adds just the hash of
    // its name.
    if (d == nullptr) continue;
    const int dfd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++examined > kMaxEntriesPerRoot) {
        stop = true;
        break;
      }
      const auto child_path = [&] {
        std::string path = dir;
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
        return path;
      };
      // The listing's type saves a stat for directories, which need no size.
      if (e->d_type == DT_DIR) {
        stack.push_back(child_path());
        continue;
      }
      struct stat st {};
      // A symbolic link counts with its own size and is not followed, so links below the root
      // cannot lead the walk out of the tree or round in a loop.
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // Some file systems leave the listing's type unknown; then this check finds the directories.
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(child_path());
        continue;
      }
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (fresh && S_ISREG(st.st_mode)) {
        collected.push_back({st.st_mtim, size, child_path()});
      } else {
        count_size(usage, size);
      }
    }
    ::closedir(d);
  }
  std::stable_sort(collected.begin(), collected.end(), newer);
  for (std::size_t i = 0; i < collected.size(); ++i) {
    std::uint64_t size = collected[i].size;
    if (i < kFreshFilesOpened) {
      // A file still being written shows its growth here before listings do.
      const int fd = ::open(collected[i].path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0) size = static_cast<std::uint64_t>(st.st_size);
        ::close(fd);
      }
    }
    count_size(usage, size);
  }
}

// The package name ends at the last dash: ".foo-bar-x1" matches "foo-bar" but not "foo".
bool dot_entry_matches(std::string_view name, const std::optional<std::string>& package) {
  if (name.empty() || name.front() != '.') return false;
  if (!package) return true;
  const std::string_view rest = name.substr(1);
  const auto dash = rest.rfind('-');
  if (dash == std::string_view::npos) return false;
  return rest.substr(0, dash) == *package;
}

}  // namespace

ActivityWatch& ActivityWatch::add_dir(std::filesystem::path dir, std::optional<std::string> name) {
  dot_entries.push_back({std::move(dir), std::move(name)});
  return *this;
}

WatchedUsage watched_usage(const ActivityWatch& watch) {
  WatchedUsage usage;
  for (const auto& dir : watch.fresh) walk_root(dir.string(), true, usage);
  for (const auto& dir : watch.plain) walk_root(dir.string(), false, usage);
  for (const auto& rule : watch.dot_entries) {
    DIR* d = ::opendir(rule.dir.c_str());
    if (d == nullptr) continue;
    std::vector<std::pair<std::string, std::string>> matches;  // (name text, path)
    while (const dirent* e = ::readdir(d)) {
      const std::string_view raw = e->d_name;
      if (raw == "." || raw == "..") continue;
      // The decoded name serves matching and hashing; the path below keeps the raw bytes, since a
      // decoded name might not open.
      std::string name = text::decode_utf8_lossy(raw);
      if (!dot_entry_matches(name, rule.package_name)) continue;
      matches.emplace_back(std::move(name), (rule.dir / std::string(raw)).string());
    }
    ::closedir(d);
    for (const auto& [name, path] : matches) {
      // Directories add no size, so without the name's hash a new, still empty entry would go
      // unnoticed.
      usage.signature += fnv1a(name);
      walk_root(path, false, usage);
    }
  }
  return usage;
}

}  // namespace tv4::runtime
