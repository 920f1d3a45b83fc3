#include "pc_ops/cache_cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <set>

#include "i18n/lang.hpp"
#include "i18n/text.hpp"
#include "pc_ops/health.hpp"

namespace tv4::pc_ops {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 20> kSystemDirs = {
    "bin", "boot", "dev",  "etc",  "home", "lib",  "lib32", "lib64", "libx32", "media",
    "mnt", "opt",  "proc", "root", "run",  "sbin", "snap",  "srv",   "sys",    "usr"};

std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Old enough: a modification time in the past by at least `min_age` whole seconds.
bool old_enough(const struct stat& st, std::int64_t now, std::uint64_t min_age) {
  if (min_age == 0) return true;
  const std::int64_t age = now - mtime_ns(st);
  if (age < 0) return false;
  return static_cast<std::uint64_t>(age / 1'000'000'000) >= min_age;
}

SweepCount sweep_fd(int dirfd, std::uint64_t min_age, unsigned depth) {
  SweepCount total;
  if (depth == 0) return total;
  const std::int64_t now = now_ns();
  std::vector<std::string> names;
  {
    const int listing = ::dup(dirfd);
    if (listing < 0) return total;
    DIR* d = ::fdopendir(listing);
    if (!d) {
      ::close(listing);
      return total;
    }
    while (names.size() < kSweepEntryCap) {
      const dirent* ent = ::readdir(d);
      if (!ent) break;
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    ::closedir(d);
  }
  for (const std::string& name : names) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) continue;
      const SweepCount sub = sweep_fd(child, min_age, depth - 1);
      ::close(child);
      total.files += sub.files;
      total.bytes += sub.bytes;
      // A fresh empty directory may belong to a program that just made it.
      if (sub.files > 0 || old_enough(st, now, min_age)) ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
    } else if (S_ISREG(st.st_mode)) {
      if (!old_enough(st, now, min_age)) continue;
      if (::unlinkat(dirfd, name.c_str(), 0) != 0) continue;
      ++total.files;
      total.bytes += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

bool ends_with_components(const fs::path& p, std::string_view a, std::string_view b) {
  return p.filename() == b && p.parent_path().filename() == a;
}

// True when `p` is `base` or lies below it (both resolved).
bool within(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

// Opens a resolved directory one component at a time from "/", never through
// a link: a root renamed and replaced by a link after it was checked fails to
// open instead of leading the sweep elsewhere. The result must be a directory
// of this user, or a sticky one of root's (the shared /tmp), where only one's
// own files can be removed. -1 when any of this fails.
int open_checked_root(const fs::path& resolved) {
  if (!resolved.is_absolute()) return -1;
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  const fs::path rel = resolved.relative_path();
  for (auto it = rel.begin(); it != rel.end(); ++it) {
    const bool last = std::next(it) == rel.end();
    if (it->empty() || *it == "." || *it == "..") {
      ::close(fd);
      return -1;
    }
    const int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    const int next = ::openat(fd, it->c_str(), flags);
    ::close(fd);
    if (next < 0) return -1;
    fd = next;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
      ::close(fd);
      return -1;
    }
  }
  struct stat st {};
  const bool owned = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) &&
                     (st.st_uid == ::geteuid() || (st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0));
  if (!owned || rel.empty()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// None when the root cannot be opened as checked.
std::optional<SweepCount> sweep_resolved(const fs::path& resolved, std::uint64_t min_age_secs,
                                         unsigned depth) {
  const int fd = open_checked_root(resolved);
  if (fd < 0) return std::nullopt;
  const SweepCount count = sweep_fd(fd, min_age_secs, depth);
  ::close(fd);
  return count;
}

// A root given by an environment variable is used only as an absolute path
// without "..": a relative one would be resolved against whatever the working
// directory happens to be.
bool usable_root_text(const fs::path& p) {
  if (!p.is_absolute()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

fs::path resolved_or_lexical(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

}  // namespace

std::string format_mb(std::uint64_t bytes) {
  return fmt::format("{:.2f}", static_cast<double>(bytes) / 1048576.0);
}

std::vector<CacheTarget> cache_targets(const fs::path& data_dir) {
  std::vector<CacheTarget> out;
  const char* tmp = std::getenv("TMPDIR");
  out.push_back({tmp && *tmp ? fs::path(tmp) : fs::path("/tmp"), "os_temp", "OS Temp (>24h)", 86400});
  out.push_back({data_dir / "tmp", "app_tmp", "Tolvane temp cache", 0});
  if (const char* local = std::getenv("LOCALAPPDATA")) {
    const fs::path base(local);
    out.push_back({base / "npm-cache" / "_cacache", "pkg_caches", "npm _cacache", 3600});
    out.push_back({base / "pip" / "Cache", "pkg_caches", "pip cache", 3600});
    out.push_back({base / "uv" / "cache", "pkg_caches", "uv cache", 3600});
  }
  if (const auto home = home_dir()) {
    out.push_back({*home / ".npm" / "_cacache", "pkg_caches", "npm _cacache", 3600});
    out.push_back({*home / ".cache" / "pip", "pkg_caches", "pip cache", 3600});
    out.push_back({*home / ".cache" / "uv", "pkg_caches", "uv cache", 3600});
  }
  return out;
}

std::optional<fs::path> validated_root(const CacheTarget& target, const fs::path& data_dir) {
  if (!usable_root_text(target.path)) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::canonical(target.path, ec);
  if (ec || !root.is_absolute() || root == root.root_path()) return std::nullopt;
  const fs::path rel = root.relative_path();
  if (std::distance(rel.begin(), rel.end()) == 1) {
    for (const auto dir : kSystemDirs)
      if (rel == dir) return std::nullopt;
    if (rel == "var") return std::nullopt;
  }
  if (const auto home = home_dir()) {
    // Neither the home directory nor anything above it.
    for (const fs::path& h : {resolved_or_lexical(*home), home->lexically_normal()})
      if (within(h, root)) return std::nullopt;
  }
  if (target.step_id == "app_tmp") {
    const fs::path data = resolved_or_lexical(data_dir);
    if (root == data || !within(root, data)) return std::nullopt;
  } else if (target.step_id == "pkg_caches") {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSuffixes = {{
        {".npm", "_cacache"},
        {".cache", "pip"},
        {".cache", "uv"},
        {"npm-cache", "_cacache"},
        {"pip", "Cache"},
        {"uv", "cache"},
    }};
    const fs::path given = target.path.lexically_normal();
    bool matched = false;
    for (const auto& [a, b] : kSuffixes)
      if (ends_with_components(given, a, b) && ends_with_components(root, a, b)) matched = true;
    if (!matched) return std::nullopt;
  }
  return root;
}

SweepCount sweep_dir(const fs::path& dir, std::uint64_t min_age_secs, unsigned depth) {
  if (depth == 0) return {};
  // The root itself may be a link; nothing below it is followed.
  std::error_code ec;
  const fs::path resolved = fs::canonical(dir, ec);
  if (ec) return {};
  return sweep_resolved(resolved, min_age_secs, depth).value_or(SweepCount{});
}

AppTmpGuard core_lock_guard(std::shared_ptr<app::Locked<app_state::CoreContext>> core) {
  return [core = std::move(core)](const std::function<void()>& sweep) {
    if (!core) {
      sweep();
      return true;
    }
    return core->try_with([&](app_state::CoreContext&) { sweep(); });
  };
}

PcOpOutcome clean_pc_cache_with(const fs::path& data_dir, std::string_view lang, const ProgressFn& progress,
                                const AppTmpGuard& guard) {
  const std::string_view reply_lang = i18n::pick_reply_lang(lang);
  const std::string metric_label(i18n::pick_lang_text(lang, "已释放", "Freed", "Освобождено"));
  const auto step = [&](std::string id, std::string status, std::string detail) {
    progress({OpProgressEvent::Step{std::move(id), std::move(status), std::move(detail)}});
  };
  const auto log = [&](std::string line, std::string level) {
    progress({OpProgressEvent::Log{std::move(line), std::move(level)}});
  };
  PcOpOutcome out;
  out.ok = true;
  out.op_id = "clean_pc_cache";
  const auto line = [&](const std::string& text, std::string level) {
    out.details.push_back(text);
    log(text, std::move(level));
  };

  const std::vector<CacheTarget> targets = cache_targets(data_dir);
  std::set<fs::path> seen;
  SweepCount run;
  for (const std::string_view step_id : {"os_temp", "app_tmp", "pkg_caches"}) {
    step(std::string(step_id), "running", fmt::format("Scanning {}...", step_id));
    SweepCount in_step;
    for (const CacheTarget& target : targets) {
      if (target.step_id != step_id) continue;
      const std::string path = target.path.string();
      // Tested before anything is resolved: whether a relative path exists
      // depends on the working directory.
      if (!usable_root_text(target.path)) {
        if (seen.insert(target.path).second)
          line(fmt::format("{}: skipped ({})", target.label, path), "warn");
        continue;
      }
      std::error_code ec;
      if (!fs::exists(target.path, ec) || !seen.insert(target.path).second) continue;
      const auto root = validated_root(target, data_dir);
      if (!root) {
        line(fmt::format("{}: skipped ({})", target.label, path), "warn");
        continue;
      }
      log(fmt::format("Scanning {}: {}", target.label, path), "cmd");
      // The root is resolved once, in validated_root, and opened by that
      // resolved path only.
      std::optional<SweepCount> swept;
      const auto sweep = [&] { swept = sweep_resolved(*root, target.min_age_secs, kSweepDepth); };
      if (target.step_id == "app_tmp" && guard) {
        if (!guard(sweep)) {
          line(fmt::format("{}: skipped, an install is running ({})", target.label, path), "info");
          continue;
        }
      } else {
        sweep();
      }
      if (!swept) {
        line(fmt::format("{}: skipped ({})", target.label, path), "warn");
        continue;
      }
      const SweepCount got = *swept;
      run.files += got.files;
      run.bytes += got.bytes;
      in_step.files += got.files;
      in_step.bytes += got.bytes;
      if (got.files > 0)
        line(fmt::format("{}: removed {} files ({} MB) from {}", target.label, got.files,
                         format_mb(got.bytes), path),
             "ok");
      else
        line(fmt::format("{}: already clean ({})", target.label, path), "info");
      progress({OpProgressEvent::Metric{"freed_mb", metric_label,
                                        fmt::format("{} MB ({} files)", format_mb(run.bytes), run.files)}});
    }
    step(std::string(step_id), "done",
         in_step.files > 0 ? fmt::format("Removed {} files ({} MB)", in_step.files, format_mb(in_step.bytes))
                           : "Already clean");
  }

  const std::string mb = format_mb(run.bytes);
  if (reply_lang == "zh") {
    out.title = "电脑临时文件与 AI 缓存清理完成";
    out.summary =
        fmt::format("已安全清理 {} 个过期临时/缓存文件，共释放 {} MB 空间（全程未触碰任何个人文档或代码）。",
                    run.files, mb);
  } else if (reply_lang == "ru") {
    out.title = "Очистка временных файлов и кэша завершена";
    out.summary = fmt::format("Безопасно удалено {} файлов и освобождено {} МБ (личные файлы не затронуты).",
                              run.files, mb);
  } else {
    out.title = "PC Temp & AI Cache Cleanup Complete";
    out.summary =
        fmt::format("Safely removed {} disposable files and freed {} MB (zero personal documents touched).",
                    run.files, mb);
  }
  return out;
}

PcOpOutcome clean_pc_cache(const fs::path& data_dir, std::string_view lang,
                           std::shared_ptr<app::Locked<app_state::CoreContext>> core) {
  return clean_pc_cache_with(data_dir, lang, discard_progress(), core_lock_guard(std::move(core)));
}

PcOpOutcome clean_pc_cache_streamed(const fs::path& data_dir, std::string_view lang,
                                    const ProgressFn& progress,
                                    std::shared_ptr<app::Locked<app_state::CoreContext>> core) {
  return clean_pc_cache_with(data_dir, lang, progress, core_lock_guard(std::move(core)));
}

}  // namespace tv4::pc_ops
