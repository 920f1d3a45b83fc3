#include "tool_optimizer/upgrade.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "blueprints/npm_cache.hpp"
#include "i18n/text.hpp"
#include "npm_install/cache_dirs.hpp"
#include "npm_install/upgrade.hpp"
#include "runtime/process.hpp"
#include "text/utf8.hpp"

namespace tv4::tool_optimizer {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNpmNames[] = {"npm.cmd", "npm.exe", "npm"};
constexpr std::string_view kUvNames[] = {"uv.exe", "uv"};
constexpr milliseconds kPoll{20};
constexpr milliseconds kLastOutput{500};
constexpr milliseconds kListingLimit{10'000};
constexpr milliseconds kReportCap{15'000};

constexpr std::string_view kUvSkipped =
    "uv/pip tool upgrade skipped (not installed via uv); applied config unlock";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool exists_any(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

fs::path canonical_or_given(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c;
}

std::uint64_t whole_secs(Clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t whole_secs(milliseconds d) { return static_cast<std::uint64_t>(d.count() / 1000); }

// One output stream of a watched child: its unfinished line and whether it ended.
struct StreamLines {
  std::string pending;
  bool closed = false;
};

class LineForwarder {
 public:
  explicit LineForwarder(const ProgressFn& progress) : progress_(progress) {}

  void add(StreamLines& s, std::string bytes) {
    s.pending += bytes;
    for (;;) {
      const auto nl = s.pending.find('\n');
      if (nl == std::string::npos) break;
      line(std::string_view(s.pending).substr(0, nl));
      s.pending.erase(0, nl + 1);
    }
  }
  void flush(StreamLines& s) {
    if (!s.pending.empty()) line(s.pending);
    s.pending.clear();
  }

 private:
  void line(std::string_view raw) {
    const std::string text = text::decode_utf8_lossy(raw);
    std::string_view t = text;
    while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
    t = trim(t);
    if (t.empty() || forwarded_ >= kForwardedLines) return;
    ++forwarded_;
    if (progress_) progress_(ProgressEvent::log(mask_url_credentials(t), "info"));
  }

  const ProgressFn& progress_;
  std::size_t forwarded_ = 0;
};

// Takes every ready chunk of one stream; true when any came.
bool take_ready(runtime::ChunkReceiver& rx, StreamLines& s, LineForwarder& fwd) {
  bool any = false;
  std::string bytes;
  while (!s.closed) {
    const auto st = rx.try_take(bytes);
    if (st == runtime::ChunkReceiver::Status::Empty) break;
    if (st == runtime::ChunkReceiver::Status::Closed) {
      s.closed = true;
      break;
    }
    any = true;
    fwd.add(s, std::move(bytes));
    bytes.clear();
  }
  return any;
}

// What is left on both streams, for at most 500 ms in all.
void take_rest(runtime::SpawnedProcess& child, StreamLines& out, StreamLines& err, LineForwarder& fwd) {
  const auto deadline = Clock::now() + kLastOutput;
  while (!(out.closed && err.closed)) {
    const bool any =
        take_ready(child.stdout_receiver(), out, fwd) | take_ready(child.stderr_receiver(), err, fwd);
    if (out.closed && err.closed) break;
    if (Clock::now() >= deadline) break;
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  fwd.flush(out);
  fwd.flush(err);
}

Clock::time_point saturating_add(Clock::time_point t, milliseconds d) {
  if (d >= std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - t))
    return Clock::time_point::max();
  return t + d;
}

void note(const ProgressFn& progress, std::string line, std::string level) {
  if (progress) progress(ProgressEvent::log(std::move(line), std::move(level)));
}

std::vector<fs::path> present(std::initializer_list<std::optional<fs::path>> dirs) {
  std::vector<fs::path> out;
  for (const auto& d : dirs)
    if (d) out.push_back(*d);
  return out;
}

runtime::ActivityWatch plain_watch(const std::optional<fs::path>& install_dir,
                                   const std::vector<fs::path>& caches) {
  runtime::ActivityWatch w;
  if (install_dir) w.plain.push_back(*install_dir);
  for (const auto& c : caches) w.fresh.push_back(c);
  return w;
}

struct RouteResult {
  bool ok = false;
  std::string message;
};

RouteResult npm_route(const std::optional<fs::path>& npm, const std::optional<fs::path>& binary,
                      const std::optional<fs::path>& install_dir, const std::string& package,
                      const UpgradeLimits& limits, const ProgressFn& progress) {
  if (!npm) return {false, "npm not found on PATH; skipped binary upgrade and applied config unlock"};
  const std::string target = package + "@latest";
  note(progress, "$ npm install -g " + target, "cmd");
  constexpr std::string_view kRootArgs[] = {"root", "-g"};
  std::optional<fs::path> root = query_tool_path(*npm, kRootArgs);
  if (!root) root = npm_root_of(binary);
  std::optional<npm_install::UpgradeBackup> backup;
  if (root) backup = npm_install::backup_installed_package(*root, package);
  const auto cache = npm_cache_tmp_dir(npm);
  const auto caches = present({cache});
  const runtime::ActivityWatch watch =
      backup ? npm_install::upgrade_watch(*backup, caches) : plain_watch(install_dir, caches);
  const WatchedRun run =
      run_watched(*npm, {"install", "-g", target, "--no-audit", "--no-fund", "--loglevel=http"}, watch,
                  limits.npm, progress);
  if (run.kind == WatchedRun::Kind::Finished && run.exit_code == 0) {
    note(progress, target + " installed", "ok");
    return {true, {}};
  }
  std::string message = describe_run_failure("npm", run);
  if (run.kind == WatchedRun::Kind::Stopped && backup) {
    const std::string outcome = npm_install::finish_upgrade(*backup);
    note(progress, outcome, "warn");
    message += "; " + outcome;
  }
  return {false, std::move(message)};
}

RouteResult uv_route(const std::optional<std::string_view>& package,
                     const std::optional<fs::path>& install_dir, const UpgradeLimits& limits,
                     const ProgressFn& progress) {
  if (!package) return {false, "No package manager configured"};
  const auto uv = find_uv();
  if (!uv) return {false, std::string(kUvSkipped)};
  note(progress, fmt::format("$ uv tool upgrade {}", *package), "cmd");
  constexpr std::string_view kCacheArgs[] = {"cache", "dir"};
  const auto cache = query_tool_path(*uv, kCacheArgs);
  runtime::ActivityWatch watch;
  if (install_dir) watch.plain.push_back(*install_dir);
  WatchLimits l = limits.uv;
  if (cache) {
    watch.fresh.push_back(*cache);
  } else {
    l.no_activity = kNoLimit;
  }
  const WatchedRun run = run_watched(*uv, {"tool", "upgrade", std::string(*package)}, watch, l, progress);
  if (run.kind == WatchedRun::Kind::Finished && run.exit_code == 0) return {true, {}};
  note(progress, describe_run_failure("`uv tool upgrade`", run), "warn");
  return {false, std::string(kUvSkipped)};
}

}  // namespace

std::string format_secs(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  return fmt::format("{}m {:02}s", seconds / 60, seconds % 60);
}

std::string mask_url_credentials(std::string_view text) {
  static const RE2 kUserinfo(R"(((?:[A-Za-z][A-Za-z0-9+.\-]*:)?//)[^/\s@]+@)");
  std::string out(text);
  RE2::GlobalReplace(&out, kUserinfo, R"(\1***@)");
  return out;
}

WatchedRun run_watched(const fs::path& program, const std::vector<std::string>& args,
                       const runtime::ActivityWatch& watch, const WatchLimits& limits,
                       const ProgressFn& progress) {
  std::vector<std::string_view> argv(args.begin(), args.end());
  const runtime::CommandSpec cmd = prepare_tool_command(program, argv);
  const milliseconds report_every = std::min({limits.no_activity / 4, kReportCap, limits.overall / 8});
  const bool idle_watch = limits.no_activity < limits.overall;

  LineForwarder fwd(progress);
  StreamLines out;
  StreamLines err;
  const auto start = Clock::now();
  auto last_activity = start;
  runtime::WatchedUsage usage = runtime::watched_usage(watch);
  auto spawned = runtime::spawn_command(cmd);
  if (!spawned) {
    WatchedRun r;
    r.kind = WatchedRun::Kind::Failed;
    r.error = mask_url_credentials(spawned.error().message());
    return r;
  }
  // Dropping the child on any way out kills its group while it still runs.
  runtime::SpawnedProcess& child = *spawned;
  auto next_sample = saturating_add(start, limits.sample_interval);
  Clock::duration next_report = report_every;

  for (;;) {
    const bool got =
        take_ready(child.stdout_receiver(), out, fwd) | take_ready(child.stderr_receiver(), err, fwd);
    if (got) last_activity = Clock::now();

    auto exited = runtime::poll_exit(child);
    if (!exited) {
      WatchedRun r;
      r.kind = WatchedRun::Kind::Failed;
      r.error = mask_url_credentials(exited.error().message());
      return r;
    }
    if (*exited) {
      take_rest(child, out, err, fwd);
      WatchedRun r;
      r.kind = WatchedRun::Kind::Finished;
      r.exit_code = **exited;
      return r;
    }

    auto now = Clock::now();
    if (now >= next_sample) {
      const runtime::WatchedUsage measured = runtime::watched_usage(watch);
      now = Clock::now();
      if (measured != usage) {
        usage = measured;
        last_activity = now;
      }
      next_sample = saturating_add(now, limits.sample_interval);
      const auto elapsed = now - start;
      if (elapsed >= next_report) {
        next_report = elapsed + report_every;
        const auto idle = now - last_activity;
        std::string line = fmt::format("still running ({})", format_secs(whole_secs(elapsed)));
        if (idle >= report_every) {
          if (idle_watch) {
            line += fmt::format(", no activity for {}", format_secs(whole_secs(idle)));
          } else {
            line = fmt::format("no activity for {}, still waiting… ({} so far, stopped after {})",
                               format_secs(whole_secs(idle)), format_secs(whole_secs(elapsed)),
                               format_secs(whole_secs(limits.overall)));
          }
        }
        note(progress, std::move(line), "info");
      }
    }

    // In milliseconds: a limit of none does not fit a clock duration.
    const auto elapsed = std::chrono::duration_cast<milliseconds>(now - start);
    const auto idle = std::chrono::duration_cast<milliseconds>(now - last_activity);
    if (elapsed < limits.overall && idle < limits.no_activity) {
      std::this_thread::sleep_for(kPoll);
      continue;
    }
    runtime::kill_process_group(child, limits.kill_grace);
    take_rest(child, out, err, fwd);
    WatchedRun r;
    r.kind = WatchedRun::Kind::Stopped;
    if (elapsed < limits.overall) {
      r.reason = WatchedRun::StopReason::NoActivity;
      r.limit_ms = static_cast<std::uint64_t>(limits.no_activity.count());
    } else {
      r.reason = WatchedRun::StopReason::OverallLimit;
      r.limit_ms = static_cast<std::uint64_t>(limits.overall.count());
    }
    return r;
  }
}

std::string describe_run_failure(std::string_view label, const WatchedRun& result) {
  switch (result.kind) {
    case WatchedRun::Kind::Stopped: {
      const std::string limit = format_secs(result.limit_ms / 1000);
      if (result.reason == WatchedRun::StopReason::OverallLimit)
        return fmt::format("{} was stopped: not finished after {}", label, limit);
      return fmt::format("{} was stopped: no output or download activity for {}", label, limit);
    }
    case WatchedRun::Kind::Failed:
      return fmt::format("{} invocation failed: {}", label, mask_url_credentials(result.error));
    case WatchedRun::Kind::Finished: break;
  }
  return fmt::format("{} exited with code {}", label, result.exit_code);
}

std::optional<fs::path> query_tool_path(const fs::path& program, std::span<const std::string_view> args) {
  auto answered = npm_install::query_absolute_path(prepare_tool_command(program, args));
  if (!answered) return std::nullopt;
  return fs::path(*answered);
}

std::optional<fs::path> find_npm() { return find_tool_binary(kNpmNames); }
std::optional<fs::path> find_uv() { return find_tool_binary(kUvNames); }

std::uint8_t opencode_npm_package(const std::optional<std::string>& version) {
  std::optional<std::string> listing;
  {
    auto [held, poisoned] = blueprints::lock_npm_global_cache();
    (void)poisoned;
    const auto now = Clock::now();
    if (held->filled_at && now - *held->filled_at < blueprints::kNpmListingMaxAge) {
      listing = held->listing;
    } else {
      if (auto npm = find_npm()) {
        constexpr std::string_view kArgs[] = {"ls", "-g", "--depth=0", "--json"};
        if (auto run = runtime::run_with_timeout(prepare_tool_command(*npm, kArgs), kListingLimit))
          listing = std::move(run->stdout_text);
      }
      held->filled_at = now;
      held->listing = listing;
    }
  }
  if (!listing) return kOpencodeUnknown;
  const auto doc = nlohmann::json::parse(*listing, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return kOpencodeUnknown;
  const auto deps = doc.find("dependencies");
  if (deps == doc.end() || !deps->is_object()) return kOpencodeUnknown;
  const bool ai = deps->contains("opencode-ai");
  const bool cli = deps->contains("@opencode/cli");
  if (ai && cli) {
    const auto v = version ? parse_version(*version) : std::nullopt;
    return v && std::get<0>(*v) >= 2 ? kOpencodeCli : kOpencodeAi;
  }
  if (ai) return kOpencodeAi;
  if (cli) return kOpencodeCli;
  return kOpencodeUnknown;
}

namespace {

// `p` up to its last "node_modules" and `extra` parts after it (as many as
// there are); none without one.
std::optional<fs::path> through_last_node_modules(const fs::path& p, std::size_t extra) {
  const std::vector<fs::path> parts(p.begin(), p.end());
  for (std::size_t i = parts.size(); i-- > 0;) {
    if (parts[i] != "node_modules") continue;
    fs::path out;
    for (std::size_t k = 0; k < std::min(i + 1 + extra, parts.size()); ++k) out /= parts[k];
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> install_dir_of(const std::optional<fs::path>& binary) {
  if (!binary) return std::nullopt;
  const fs::path p = canonical_or_given(*binary);
  if (auto dir = through_last_node_modules(p, 1)) return dir;
  if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
  const fs::path parent = p.parent_path();
  if (exists_any(parent / "node_modules")) return parent / "node_modules";
  if (!parent.has_parent_path() || parent.parent_path() == parent) return parent;
  return parent.parent_path();
}

std::optional<fs::path> npm_root_of(const std::optional<fs::path>& binary) {
  if (!binary) return std::nullopt;
  if (auto root = through_last_node_modules(canonical_or_given(*binary), 0)) return root;
  const fs::path beside = binary->parent_path() / "node_modules";
  if (exists_any(beside)) return beside;
  return std::nullopt;
}

std::optional<fs::path> npm_cache_tmp_dir(const std::optional<fs::path>& npm) {
  if (npm) {
    constexpr std::string_view kArgs[] = {"config", "get", "cache"};
    if (auto cache = query_tool_path(*npm, kArgs)) return npm_install::cacache_tmp_dir(*cache);
  }
  return npm_install::npm_cache_tmp_dir();
}

bool upgrade_one_tool(const OptimizerTool& tool, const fs::path& home, std::string_view lang,
                      std::vector<std::string>& details, const ProgressFn& progress,
                      const UpgradeLimits& limits) {
  const std::string name(tool.display_name);
  const ToolDetection before = detect_tool(tool.binary_names, tool.version_args);
  if (!before.installed) {
    const std::string line = fmt::format(
        "{}: {}", name,
        i18n::lang_text(
            lang, "未找到程序，只调整配置", "未找到程式，只調整設定",
            "program not found, only the config is tuned", "プログラムが見つからないため、設定だけ調整します",
            "프로그램을 찾지 못해 설정만 조정해요", "программа не найдена, меняем только настройки"));
    note(progress, line, "info");
    details.push_back(line);
    return false;
  }
  std::uint8_t code = kOpencodeNotProbed;
  if (tool.id == "opencode") {
    blueprints::invalidate_npm_global_cache();
    code = opencode_npm_package(before.version);
  }
  auto package = npm_package_for(tool.id, code, lang);
  if (!package) {
    const std::string line = fmt::format("{}: {}", name, package.error());
    note(progress, line, "info");
    details.push_back(line);
    return false;
  }

  const auto binary = find_tool_binary(tool.binary_names);
  const auto install_dir = install_dir_of(binary);
  const auto npm = find_npm();
  RouteResult route;
  bool routed = false;
  if (tool.id == "claude-code" && binary) {
    note(progress, fmt::format("$ {} update", binary->string()), "cmd");
    const auto downloads = home / ".claude" / "downloads";
    const auto cache = npm_cache_tmp_dir(npm);
    const auto caches = present({downloads, cache});
    std::optional<npm_install::UpgradeBackup> backup;
    if (const auto root = npm_root_of(binary); root && *package && exists_any(*root / **package))
      backup = npm_install::backup_installed_package(*root, **package);
    const runtime::ActivityWatch watch =
        backup ? npm_install::upgrade_watch(*backup, caches) : plain_watch(install_dir, caches);
    const WatchedRun run = run_watched(*binary, {"update"}, watch, limits.npm, progress);
    if (run.kind == WatchedRun::Kind::Finished && run.exit_code == 0) {
      route = {true, {}};
      routed = true;
    } else {
      note(progress, describe_run_failure("`claude update`", run), "warn");
      if (run.kind == WatchedRun::Kind::Stopped && backup)
        note(progress, npm_install::finish_upgrade(*backup), "warn");
    }
  }
  if (!routed) {
    if (*package) {
      route = npm_route(npm, binary, install_dir, **package, limits, progress);
    } else {
      route = uv_route(tool.uv_package, install_dir, limits, progress);
    }
  }
  blueprints::invalidate_npm_global_cache();

  if (!route.ok) {
    const std::string line = fmt::format("{}: {}", name, route.message);
    note(progress, line, "warn");
    details.push_back(line);
    return false;
  }
  const ToolDetection after = detect_tool(tool.binary_names, tool.version_args);
  details.push_back(fmt::format("{} upgrade: {} -> {}", name, before.version.value_or("prev"),
                                after.version.value_or("latest")));
  return true;
}

}  // namespace tv4::tool_optimizer
