/*
 * Installs an npm package under a prefix and puts the earlier state back when npm fails.
 * install_package refuses bad names, takes the provisioning lock, undoes an interrupted earlier
 * install and sets the present one aside in a transaction directory. It then picks the registry,
 * runs npm under an activity watch that feeds progress lines to the sink, and either restores from
 * the transaction or deletes it. The order matters: the lock comes before any look at the
 * transaction, and the transaction before npm runs.
 */
#include "npm_install/install.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "endpoints/endpoint_settings.hpp"
#include "endpoints/mirrors.hpp"
#include "npm_install/cache_dirs.hpp"
#include "npm_install/sandbox_node.hpp"
#include "npm_install/txn.hpp"
#include "text/duration.hpp"
#include "text/text.hpp"

namespace tv4::npm_install {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

constexpr std::size_t kForwardedLines = 40;
constexpr std::size_t kErrorTailLines = 30;
constexpr milliseconds kMaxReportInterval{10'000};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) { return text::trim(s); }

runtime::CommandSpec npm_command(const InstallRequest& r) {
  runtime::CommandSpec pkg_spec("npm");
  pkg_spec.set_sandbox_root(r.sandbox_root);
  return pkg_spec;
}

runtime::CommandSpec npm_config_get(const InstallRequest& r, std::string key) {
  auto pkg_spec = npm_command(r);
  pkg_spec.arg("config").arg("get").arg(std::move(key)).arg("--prefix").arg(r.prefix.string());
  return pkg_spec;
}

// The request's own directory wins, then npm's configured answer, and the environment is only the
// last resort.
std::optional<fs::path> npm_cache_tmp(const InstallRequest& r) {
  if (r.npm_cache_dir) return cacache_tmp_dir(*r.npm_cache_dir);
  if (auto answered = query_absolute_path(npm_config_get(r, "cache"))) return cacache_tmp_dir(*answered);
  return npm_cache_tmp_dir();
}

std::uint64_t whole_seconds(milliseconds d) {
  return static_cast<std::uint64_t>(std::max<long long>(0, d.count())) / 1000;
}

// A package name that npm could take for one of its options is refused even
// though it passes the name check.
bool safe_for_npm(std::string_view package) {
  return is_valid_package_name(package) && !package.starts_with('-');
}

}  // namespace

std::string npm_error_text(std::string_view stderr_text) {
  std::vector<std::string_view> lines;
  std::string_view rest = stderr_text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::string_view lead = line;
    while (!lead.empty() && is_space(lead.front())) lead.remove_prefix(1);
    // The install runs with --loglevel=http, so request lines could otherwise crowd the real error
    // out of the tail. They are dropped before counting.
    if (lead.starts_with("npm http ")) continue;
    lines.push_back(line);
  }
  std::string out;
  std::size_t first = 0;
  if (lines.size() > kErrorTailLines) {
    first = lines.size() - kErrorTailLines;
    out = fmt::format("… ({} earlier lines)\n", first);
  }
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

bool is_public_registry(std::string_view answer) {
  auto norm = [](std::string_view s) {
    s = trim(s);
    while (s.ends_with('/')) s.remove_suffix(1);
    return text::ascii_lower(s);
  };
  // Surrounding space, trailing slashes and letter case make no difference.
  return norm(answer) == norm(endpoints::select_mirrors("global").npm_registry);
}

std::expected<runtime::RunOutput, InstallFailure> install_package(const InstallRequest& r,
                                                                  const ProgressSink& progress) {
  auto send = [&](const std::string& line) {
    if (progress) progress(line);
  };
  if (!safe_for_npm(r.package)) {
    return std::unexpected(NotStarted{fmt::format("'{}' is not a valid npm package name", r.package)});
  }

  auto lock = lock_provisioning();
  const fs::path& p = r.prefix;
  const fs::path t = txn_dir(p);

  if (txn_pending(p)) {
    send(fmt::format("interrupted earlier install: {}", restore_from_txn(p)));
  } else {
    (void)remove_path(t);
  }
  // Still pending means the undo did not complete, so no new install is started on top of it.
  if (txn_pending(p)) return std::unexpected(NotStarted{std::string(kEarlierInstallNotUndone)});

  bool in_txn = true;
  if (auto prepared = prepare_txn(p, r.package); !prepared) {
    if (txn_pending(p)) return std::unexpected(NotStarted{std::string(kEarlierInstallNotUndone)});
    (void)remove_path(t);
    // The install goes on without a way back; fail then skips the restore.
    in_txn = false;
    send(fmt::format("could not set the installed {} aside ({}); a failed install cannot be undone",
                     r.package, prepared.error()));
  }
  auto fail = [&](InstallFailure failure) -> std::expected<runtime::RunOutput, InstallFailure> {
    if (in_txn) send(restore_from_txn(p));
    return std::unexpected(std::move(failure));
  };

  auto cmd = npm_command(r);
  cmd.arg("install").arg("--prefix").arg(p.string());
  const auto answered = runtime::probe_command_output(npm_config_get(r, "registry"));
  // npm reports the public registry when the user has set none, so that answer, like no answer,
  // selects r.registry. Any other answer is the user's choice, and npm reads it from its own
  // config.
  if (answered && !is_public_registry(*answered)) {
    send("npm registry: the one set in your npm config");
  } else {
    cmd.arg("--registry").arg(r.registry);
    send(fmt::format("npm registry: {} (regional mirror; no registry of your own is set)", r.registry));
  }
  cmd.arg(r.pkg_spec).arg("--loglevel=http");
  if (r.global) cmd.arg("--no-audit").arg("--no-fund");

  runtime::ActivityWatch watch;
  watch.plain.push_back(p / "node_modules");
  if (auto tmp = npm_cache_tmp(r)) watch.fresh.push_back(*tmp);
  // Measured before npm starts, so that only growth is reported: 50 MB before and 62 MB later
  // count as 12 MB.
  const std::uint64_t baseline = runtime::watched_usage(watch).bytes;

  // A quarter of the idle limit, at most 10 s: a limit of 20 s gives 5 s, one of 120 s gives 10 s.
  const milliseconds report_interval = std::min(r.limits.idle_limit / 4, kMaxReportInterval);
  milliseconds next_report = report_interval;
  std::uint64_t downloaded = 0;
  std::size_t forwarded = 0;

  auto on_line = [&](std::string_view line) {
    if (forwarded >= kForwardedLines) return;
    const std::string_view text = trim(line);
    if (text.empty()) return;
    ++forwarded;
    send(std::string(text));
  };
  auto on_sample = [&](const runtime::WatchedUsage& usage, milliseconds elapsed, milliseconds idle) {
    // The highest value is kept, because usage can fall when temporary files are moved or deleted.
    if (usage.bytes > baseline) downloaded = std::max(downloaded, usage.bytes - baseline);
    // A late sample gives one line, not one for each missed interval: with 10 s intervals, a
    // sample at 34 s reports once and sets the next report to 40 s.
    if (report_interval.count() <= 0 || elapsed < next_report) return;
    while (next_report <= elapsed) next_report += report_interval;
    std::string line =
        fmt::format("npm install {}: still running ({}), {:.1f} MB downloaded or unpacked", r.pkg_spec,
                    text::format_duration(whole_seconds(elapsed)), static_cast<double>(downloaded) / 1e6);
    if (idle >= report_interval) {
      line += fmt::format(", no activity for {}", text::format_duration(whole_seconds(idle)));
    }
    send(line);
  };

  auto run = runtime::run_watched(cmd, watch, r.limits, on_line, on_sample);
  if (!run) return fail(run.error());
  if (run->exit_code != 0) return fail(NpmExited{run->exit_code, npm_error_text(run->stderr_text)});

  if (in_txn) {
    std::error_code ec;
    // txn.json goes before the rest, so a directory removal that stops halfway does not leave it
    // beside a partly deleted backup.
    fs::remove(t / "txn.json", ec);
  }
  (void)remove_path(t);
  return std::move(*run);
}

}  // namespace tv4::npm_install
