#include "pc_ops/cache_cleanup.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tv4::pc_ops {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Sets a path's modification time `secs` seconds before now (negative: ahead).
void age(const fs::path& p, std::int64_t secs) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  timespec times[2] = {now, now};
  times[1].tv_sec -= secs;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void file(const fs::path& p, std::int64_t age_secs = 0, std::size_t size = 3) {
  fs::create_directories(p.parent_path());
  test::write_file(p, std::string(size, 'x'));
  age(p, age_secs);
}

// Everything the cleanup looks at lives under one temporary directory.
struct Machine {
  TempDir root;
  fs::path home = root / "home";
  fs::path os_tmp = root / "os-tmp";
  fs::path data = root / "data";
  ScopedEnv h{"HOME", home.string()};
  ScopedEnv t{"TMPDIR", os_tmp.string()};
  ScopedEnv l{"LOCALAPPDATA", std::nullopt};
  ScopedEnv u{"USERPROFILE", std::nullopt};
  Machine() {
    for (const auto& d : {home, os_tmp, data}) fs::create_directories(d);
  }
  PcOpOutcome run(std::string_view lang = "en", AppTmpGuard guard = {},
                  std::vector<OpProgressEvent>* events = nullptr) {
    return clean_pc_cache_with(
        data, lang,
        [&](OpProgressEvent e) {
          if (events) events->push_back(std::move(e));
        },
        guard);
  }
};

TEST(CacheCleanup, AgeRulesPerTarget) {
  Machine m;
  file(m.os_tmp / "young", 86'399);
  file(m.os_tmp / "old", 86'400);
  file(m.os_tmp / "future", -3'600);
  file(m.data / "tmp/fresh", 0);
  file(m.data / "tmp/nested/fresh", 0);
  file(m.home / ".npm/_cacache/index/old", 3'600);
  file(m.home / ".npm/_cacache/index/young", 3'000);
  file(m.home / ".cache/pip/future", -100);
  const PcOpOutcome out = m.run();
  EXPECT_TRUE(fs::exists(m.os_tmp / "young"));
  EXPECT_FALSE(fs::exists(m.os_tmp / "old"));
  EXPECT_TRUE(fs::exists(m.os_tmp / "future"));
  EXPECT_FALSE(fs::exists(m.data / "tmp/fresh"));
  EXPECT_FALSE(fs::exists(m.data / "tmp/nested"));
  EXPECT_TRUE(fs::is_directory(m.data / "tmp"));
  EXPECT_FALSE(fs::exists(m.home / ".npm/_cacache/index/old"));
  EXPECT_TRUE(fs::exists(m.home / ".npm/_cacache/index/young"));
  EXPECT_TRUE(fs::exists(m.home / ".cache/pip/future"));
  EXPECT_EQ(out.details,
            (std::vector<std::string>{
                "OS Temp (>24h): removed 1 files (0.00 MB) from " + m.os_tmp.string(),
                "Tolvane temp cache: removed 2 files (0.00 MB) from " + (m.data / "tmp").string(),
                "npm _cacache: removed 1 files (0.00 MB) from " + (m.home / ".npm/_cacache").string(),
                "pip cache: already clean (" + (m.home / ".cache/pip").string() + ")"}));
  EXPECT_EQ(out.summary,
            "Safely removed 4 disposable files and freed 0.00 MB (zero personal documents touched).");
}

TEST(CacheCleanup, LinksAreNeverFollowedButALinkedRootIsCleaned) {
  Machine m;
  file(m.root / "outside/keep", 999'999);
  fs::create_directories(m.data / "tmp");
  fs::create_symlink(m.root / "outside/keep", m.data / "tmp/file-link");
  fs::create_symlink(m.root / "outside", m.data / "tmp/dir-link");
  // ~/.cache/uv is a link to the real cache directory.
  file(m.root / "store/.cache/uv/old", 7'200);
  fs::create_directories(m.home / ".cache");
  fs::create_symlink(m.root / "store/.cache/uv", m.home / ".cache/uv");
  fs::create_symlink(m.root / "outside", m.root / "store/.cache/uv/inner-link");
  m.run();
  EXPECT_TRUE(fs::exists(m.root / "outside/keep"));
  EXPECT_TRUE(fs::is_symlink(m.data / "tmp/file-link"));
  EXPECT_TRUE(fs::is_symlink(m.data / "tmp/dir-link"));
  EXPECT_FALSE(fs::exists(m.root / "store/.cache/uv/old"));
  EXPECT_TRUE(fs::is_symlink(m.root / "store/.cache/uv/inner-link"));
}

TEST(CacheCleanup, RefusedRootsDeleteNothing) {
  Machine m;
  file(m.home / "Documents/report.txt", 999'999);
  file(m.home / "deep/a/b/old.txt", 999'999);
  // A pip cache that resolves to a directory not named like one.
  file(m.root / "projects/src/old.c", 999'999);
  fs::create_directories(m.home / ".cache");
  fs::create_symlink(m.root / "projects/src", m.home / ".cache/pip");
  {
    ScopedEnv tmp("TMPDIR", m.home.string());
    const PcOpOutcome out = m.run();
    EXPECT_EQ(out.details[0], "OS Temp (>24h): skipped (" + m.home.string() + ")");
    EXPECT_EQ(out.details[1], "pip cache: skipped (" + (m.home / ".cache/pip").string() + ")");
    EXPECT_EQ(out.summary,
              "Safely removed 0 disposable files and freed 0.00 MB (zero personal documents touched).");
  }
  EXPECT_TRUE(fs::exists(m.home / "Documents/report.txt"));
  EXPECT_TRUE(fs::exists(m.home / "deep/a/b/old.txt"));
  EXPECT_TRUE(fs::exists(m.root / "projects/src/old.c"));

  // The roots that must never be swept, checked without sweeping anything.
  const auto refused = [&](fs::path p, std::string step, std::string label) {
    return !validated_root({std::move(p), std::move(step), std::move(label), 86'400}, m.data).has_value();
  };
  EXPECT_TRUE(refused("/", "os_temp", "OS Temp (>24h)"));
  EXPECT_TRUE(refused("/usr", "os_temp", "OS Temp (>24h)"));
  EXPECT_TRUE(refused(m.root.path(), "os_temp", "OS Temp (>24h)"));  // above the home
  EXPECT_TRUE(refused(m.home / ".", "os_temp", "OS Temp (>24h)"));
  EXPECT_FALSE(refused(m.os_tmp, "os_temp", "OS Temp (>24h)"));
  EXPECT_TRUE(refused(m.home / ".cache/other", "pkg_caches", "pip cache"));
  fs::create_symlink(m.root / "elsewhere", m.data / "tmp");
  fs::create_directories(m.root / "elsewhere");
  EXPECT_TRUE(refused(m.data / "tmp", "app_tmp", "Tolvane temp cache"));
}

TEST(CacheCleanup, ARootOfAnotherUserIsSkipped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs to hand a folder to another user";
  Machine m;
  file(m.os_tmp / "old", 999'999);
  ASSERT_EQ(::chown(m.os_tmp.c_str(), 4242, 4242), 0);
  const PcOpOutcome out = m.run();
  EXPECT_EQ(out.details[0], "OS Temp (>24h): skipped (" + m.os_tmp.string() + ")");
  EXPECT_TRUE(fs::exists(m.os_tmp / "old"));
}

// The working directory for a scope.
struct ScopedCwd {
  fs::path old = fs::current_path();
  explicit ScopedCwd(const fs::path& dir) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(old); }
};

// Old files, a link to a file elsewhere, a hard link and a subfolder: what a
// sweep of `dir` would take.
void fill_canary(const fs::path& dir, const fs::path& elsewhere) {
  file(dir / "old.txt", 999'999);
  file(dir / "sub/deeper/old.txt", 999'999);
  file(elsewhere / "linked.txt", 999'999);
  fs::create_symlink(elsewhere / "linked.txt", dir / "link.txt");
  fs::create_hard_link(elsewhere / "linked.txt", dir / "hard.txt");
}

void expect_canary_intact(const fs::path& dir, const fs::path& elsewhere) {
  EXPECT_TRUE(fs::exists(dir / "old.txt")) << dir;
  EXPECT_TRUE(fs::exists(dir / "sub/deeper/old.txt")) << dir;
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt")) << dir;
  EXPECT_TRUE(fs::exists(dir / "hard.txt")) << dir;
  EXPECT_EQ(fs::hard_link_count(elsewhere / "linked.txt"), 2u) << dir;
}

TEST(CacheCleanup, RelativeOrDottedRootVariablesAreSkippedUnresolved) {
  struct Case {
    std::string name, var, value, canary, line;
  };
  // Each variable resolves, from the working directory, to a canary folder.
  const std::vector<Case> cases = {
      {"relative TMPDIR", "TMPDIR", "home/u/Documents", "cwd/home/u/Documents",
       "OS Temp (>24h): skipped (home/u/Documents)"},
      {"TMPDIR with ..", "TMPDIR", "{root}/os-tmp/../cwd/home/u/Documents", "cwd/home/u/Documents",
       "OS Temp (>24h): skipped ({root}/os-tmp/../cwd/home/u/Documents)"},
      {"relative HOME", "HOME", "home/u", "cwd/home/u/.cache/pip", "pip cache: skipped (home/u/.cache/pip)"},
      {"relative LOCALAPPDATA", "LOCALAPPDATA", "appdata", "cwd/appdata/pip/Cache",
       "pip cache: skipped (appdata/pip/Cache)"},
  };
  const auto fill = [](std::string text, const fs::path& root) {
    for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}"))
      text.replace(at, 6, root.string());
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    const fs::path canary = m.root / c.canary;
    fill_canary(canary, m.root / "elsewhere");
    const ScopedCwd cwd(m.root / "cwd");
    const ScopedEnv var(c.var, fill(c.value, m.root.path()));
    const PcOpOutcome out = m.run();
    EXPECT_NE(std::find(out.details.begin(), out.details.end(), fill(c.line, m.root.path())),
              out.details.end())
        << testing::PrintToString(out.details);
    EXPECT_EQ(out.summary,
              "Safely removed 0 disposable files and freed 0.00 MB (zero personal documents touched).");
    expect_canary_intact(canary, m.root / "elsewhere");
  }
}

// A thread keeps renaming every target root away and putting a link to a
// folder the cleanup must never sweep in its place, while cleanups run.
TEST(CacheCleanup, RootSwappedForALinkDuringTheRunIsNeverFollowed) {
  Machine m;
  struct Swap {
    fs::path root, canary;
  };
  // Each canary is a place the checks refuse when named directly: the home
  // itself, a folder not named like a pip cache, a folder outside the data
  // directory.
  const std::vector<Swap> swaps = {
      {m.os_tmp, m.home},
      {m.home / ".cache/pip", m.home / "Documents"},
      {m.data / "tmp", m.root / "projects"},
  };
  constexpr int kSeeded = 5;
  for (const Swap& s : swaps) {
    for (int i = 0; i < kSeeded; ++i) file(s.root / fmt::format("cache-{}", i), 999'999);
    file(s.canary / "keep.txt", 999'999);
    file(s.canary / "sub/keep.txt", 999'999);
  }
  const auto away = [](const fs::path& p) { return fs::path(p.string() + ".away"); };

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      for (const Swap& s : swaps) {
        if (::rename(s.root.c_str(), away(s.root).c_str()) != 0) continue;
        ::symlink(s.canary.c_str(), s.root.c_str());
        std::this_thread::yield();
        ::unlink(s.root.c_str());
        ::rename(away(s.root).c_str(), s.root.c_str());
      }
    }
  });
  std::uint64_t reported = 0;
  int runs = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (; runs < 20'000 && std::chrono::steady_clock::now() < until; ++runs) {
    for (const std::string& line : m.run().details) {
      const auto at = line.find(": removed ");
      if (at == std::string::npos) continue;
      reported += std::stoull(line.substr(at + 10));
      // Only the targets' own names are reported.
      EXPECT_TRUE(line.ends_with(" from " + m.os_tmp.string()) ||
                  line.ends_with(" from " + (m.home / ".cache/pip").string()) ||
                  line.ends_with(" from " + (m.data / "tmp").string()))
          << line;
    }
  }
  stop = true;
  swapper.join();
  RecordProperty("cleanups", runs);

  std::uint64_t left = 0;
  for (const Swap& s : swaps) {
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(s.root))) << s.root;
    for (int i = 0; i < kSeeded; ++i) left += fs::exists(s.root / fmt::format("cache-{}", i)) ? 1 : 0;
    EXPECT_TRUE(fs::exists(s.canary / "keep.txt")) << s.canary;
    EXPECT_TRUE(fs::exists(s.canary / "sub/keep.txt")) << s.canary;
  }
  // The counts reported are the cache files that really went.
  EXPECT_EQ(reported, swaps.size() * kSeeded - left);
}

TEST(CacheCleanup, EntryCapDepthAndEmptyDirectories) {
  Machine m;
  for (int i = 0; i < 1000; ++i) file(m.data / "tmp/big" / std::to_string(i));
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    const PcOpOutcome out = m.run();
    const int expected = run < 3 ? 400 : 200;
    EXPECT_EQ(out.details[1].rfind(fmt::format("Tolvane temp cache: removed {} files", expected), 0), 0u)
        << out.details[1];
  }
  EXPECT_FALSE(fs::exists(m.data / "tmp/big"));

  // Depth: files three levels below the root are examined, four levels are not.
  file(m.os_tmp / "a/b/c/level3", 100'000);
  file(m.os_tmp / "a/b/c/d/level4", 100'000);
  fs::create_directories(m.os_tmp / "x/y/z/empty4");
  age(m.os_tmp / "x/y/z/empty4", 100'000);
  // Empty directories: a fresh one stays, an old one goes.
  fs::create_directories(m.os_tmp / "fresh-empty");
  fs::create_directories(m.os_tmp / "old-empty");
  age(m.os_tmp / "old-empty", 100'000);
  // A fresh directory the sweep emptied goes too.
  file(m.os_tmp / "fresh-dir/old", 100'000);
  m.run();
  EXPECT_FALSE(fs::exists(m.os_tmp / "a/b/c/level3"));
  EXPECT_TRUE(fs::exists(m.os_tmp / "a/b/c/d/level4"));
  EXPECT_FALSE(fs::exists(m.os_tmp / "x/y/z/empty4"));
  EXPECT_TRUE(fs::exists(m.os_tmp / "fresh-empty"));
  EXPECT_FALSE(fs::exists(m.os_tmp / "old-empty"));
  EXPECT_FALSE(fs::exists(m.os_tmp / "fresh-dir"));
}

TEST(CacheCleanup, AppTmpWaitsForNoInstall) {
  Machine m;
  file(m.data / "tmp/install-part", 0);
  auto core = std::make_shared<app::Locked<app_state::CoreContext>>();
  std::promise<void> locked, release;
  std::thread install([&] {
    core->with([&](app_state::CoreContext&) {
      locked.set_value();
      release.get_future().wait();
    });
  });
  locked.get_future().wait();
  std::vector<OpProgressEvent> events;
  const PcOpOutcome out = m.run("en", core_lock_guard(core), &events);
  release.set_value();
  install.join();
  EXPECT_TRUE(fs::exists(m.data / "tmp/install-part"));
  EXPECT_EQ(out.details[1],
            "Tolvane temp cache: skipped, an install is running (" + (m.data / "tmp").string() + ")");
  bool info = false;
  for (const auto& e : events)
    if (const auto* l = std::get_if<OpProgressEvent::Log>(&e.event); l && l->line == out.details[1])
      info = l->level == "info";
  EXPECT_TRUE(info);
  // Once the install is done the folder is swept.
  EXPECT_EQ(m.run("en", core_lock_guard(core)).details[1].rfind("Tolvane temp cache: removed 1 files", 0),
            0u);
}

TEST(CacheCleanup, TextsEventsAndMegabytes) {
  EXPECT_EQ(format_mb(1'572'864), "1.50");
  EXPECT_EQ(format_mb(0), "0.00");
  Machine m;
  file(m.data / "tmp/blob", 0, 1'572'864);
  fs::create_directories(m.home / ".cache/pip");
  std::vector<OpProgressEvent> events;
  const PcOpOutcome out = m.run("", {}, &events);
  EXPECT_EQ(out.title, "电脑临时文件与 AI 缓存清理完成");
  EXPECT_EQ(out.summary,
            "已安全清理 1 个过期临时/缓存文件，共释放 1.50 MB 空间（全程未触碰任何个人文档或代码）。");
  std::vector<std::string> seen;
  for (const auto& e : events) {
    if (const auto* s = std::get_if<OpProgressEvent::Step>(&e.event))
      seen.push_back("step " + s->step_id + " " + s->status + " " + s->detail);
    if (const auto* l = std::get_if<OpProgressEvent::Log>(&e.event))
      seen.push_back("log " + l->level + " " + l->line);
    if (const auto* x = std::get_if<OpProgressEvent::Metric>(&e.event))
      seen.push_back("metric " + x->key + " " + x->label + " " + x->value);
  }
  const std::string tmp = (m.data / "tmp").string(), pip = (m.home / ".cache/pip").string();
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "step os_temp running Scanning os_temp...",
                      "log cmd Scanning OS Temp (>24h): " + m.os_tmp.string(),
                      "log info OS Temp (>24h): already clean (" + m.os_tmp.string() + ")",
                      "metric freed_mb 已释放 0.00 MB (0 files)",
                      "step os_temp done Already clean",
                      "step app_tmp running Scanning app_tmp...",
                      "log cmd Scanning Tolvane temp cache: " + tmp,
                      "log ok Tolvane temp cache: removed 1 files (1.50 MB) from " + tmp,
                      "metric freed_mb 已释放 1.50 MB (1 files)",
                      "step app_tmp done Removed 1 files (1.50 MB)",
                      "step pkg_caches running Scanning pkg_caches...",
                      "log cmd Scanning pip cache: " + pip,
                      "log info pip cache: already clean (" + pip + ")",
                      "metric freed_mb 已释放 1.50 MB (1 files)",
                      "step pkg_caches done Already clean",
                  }));
  EXPECT_EQ(m.run("ja").title, "PC Temp & AI Cache Cleanup Complete");
  EXPECT_EQ(m.run("ru").summary,
            "Безопасно удалено 0 файлов и освобождено 0.00 МБ (личные файлы не затронуты).");
}

}  // namespace
}  // namespace tv4::pc_ops
