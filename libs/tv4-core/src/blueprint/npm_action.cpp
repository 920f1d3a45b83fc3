/*
 * Installs an npm package below the sandbox's Node.js folder or, in offline mode, only writes a
 * JSON record of the request. Both ways need the packages folder, so it is made first. Online, the
 * mirror registry and the context's time limits go into one request, failures are translated by
 * map_failure, and a command shim is written last if the action names one. A problem with the shim
 * becomes a note in the summary and does not fail the install.
 */
#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "blueprint/behaviours.hpp"
#include "blueprint/shim.hpp"
#include "endpoints/endpoint_settings.hpp"
#include "endpoints/mirrors.hpp"
#include "npm_install/install.hpp"
#include "npm_install/txn.hpp"
#include "paths/paths.hpp"
#include "text/duration.hpp"
#include "text/utf8.hpp"

namespace tv4::blueprint {

namespace fs = std::filesystem;

namespace {

std::string package_spec(const InstallNpmPackage& a) {
  if (a.version && !a.version->empty()) return fmt::format("{}@{}", a.package, *a.version);
  return a.package;
}

// Replaces the characters that would split or confuse a file name: "@scope/tool" becomes
// "_scope_tool.installed.json". The version is not part of it, so a record for another version
// replaces the earlier one.
std::string record_name(std::string_view package) {
  std::string out(package);
  for (char& c : out) {
    if (c == '/' || c == '@' || c == ':') c = '_';
  }
  return out + ".installed.json";
}

// Whole seconds only: 1999 ms is shown as 1 second.
std::string duration_of_ms(std::uint64_t ms) { return text::format_duration(ms / 1000); }

// Takes the failure by value so that the visitor can move its texts out. The two time limits
// become "stopped" errors that say how long was waited; other runtime errors are wrapped as they
// are.
BlueprintError map_failure(const std::string& pkg_spec, npm_install::InstallFailure failure) {
  struct Visitor {
    const std::string& pkg_spec;
    BlueprintError operator()(runtime::RuntimeError& e) const {
      using K = runtime::RuntimeError::Kind;
      if (e.kind() == K::TimedOut) {
        return BlueprintError::npm_install_stopped(pkg_spec,
                                                   "not finished after " + duration_of_ms(e.millis()));
      }
      if (e.kind() == K::NoProgress) {
        return BlueprintError::npm_install_stopped(
            pkg_spec, "no download or unpack activity for " + duration_of_ms(e.millis()));
      }
      return BlueprintError(std::move(e));
    }
    BlueprintError operator()(npm_install::NpmExited& e) const {
      return BlueprintError::npm_install_failed(pkg_spec, e.exit_code, std::move(e.error_text));
    }
    BlueprintError operator()(npm_install::NotStarted& e) const {
      return BlueprintError::npm_install_not_started(pkg_spec, std::move(e.reason));
    }
  };
  return std::visit(Visitor{pkg_spec}, failure);
}

}  // namespace

ActionResult run_install_npm_package(const InstallNpmPackage& a, ActionRun& run) {
  const ExecContext& ctx = run.context;
  const std::string pkg_spec = package_spec(a);
  const endpoints::MirrorSet mirrors = endpoints::select_mirrors(ctx.mirror_region);
  const fs::path packages = paths::node_runtime_dir(ctx.sandbox_root) / "packages";
  if (auto made = make_dir_all(packages); !made) return std::unexpected(BlueprintError(made.error()));

  if (ctx.offline) {
    // Checked before the name becomes part of the record's file name.
    if (!npm_install::is_valid_package_name(a.package)) {
      return std::unexpected(BlueprintError::npm_install_not_started(
          pkg_spec, fmt::format("'{}' is not a valid npm package name", a.package)));
    }
    nlohmann::json record = {{"package", pkg_spec},
                             {"global", a.global.value_or(false)},
                             {"registry", mirrors.npm_registry},
                             {"mode", "offline_prepared"}};
    std::string text;
    try {
      text = record.dump(2);
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(BlueprintError::blueprint_json(e.what()));
    }
    const fs::path file = packages / record_name(a.package);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing writes out what is still buffered, so the stream is tested only afterwards; a full
    // disk may show up no sooner. If errno was left at zero, EIO stands in.
    out.close();
    if (!out)
      return std::unexpected(BlueprintError(
          fsio::IoError::from_errno(errno ? errno : EIO, text::decode_utf8_lossy(file.native()))));
    return fmt::format("install_npm_package: recorded {} (offline mode, registry={})", pkg_spec,
                       mirrors.npm_registry);
  }

  // A steady clock cannot run backwards, so the elapsed time is never negative and the unsigned
  // conversion below keeps its value.
  const auto start = std::chrono::steady_clock::now();
  npm_install::InstallRequest request{
      .sandbox_root = ctx.sandbox_root,
      .prefix = packages,
      .package = a.package,
      .pkg_spec = pkg_spec,
      .global = a.global.value_or(false),
      .registry = mirrors.npm_registry,
      .limits = {ctx.npm_idle_timeout, ctx.npm_total_timeout, ctx.npm_activity_interval, ctx.npm_kill_grace},
      .npm_cache_dir = ctx.npm_cache_override,
  };
  auto installed = npm_install::install_package(request, run.progress);
  if (!installed) return std::unexpected(map_failure(pkg_spec, std::move(installed.error())));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::string message = fmt::format("install_npm_package: installed {} in {}", pkg_spec,
                                    duration_of_ms(static_cast<std::uint64_t>(elapsed.count())));
  if (!a.shim_name) return message;

  ShimOutcome shim = write_command_shim(ctx.sandbox_root, packages, a.package, *a.shim_name);
  if (shim.written) {
    run.shim_written = true;
    message += fmt::format("; shim: wrote {}", text::decode_utf8_lossy(shim.written->native()));
  }
  if (shim.note) {
    // The sink may be empty, and calling an empty std::function throws. The note goes into the
    // summary either way.
    if (run.progress) run.progress(fmt::format("install_npm_package: {}", *shim.note));
    message += fmt::format("; {}", *shim.note);
  }
  return message;
}

}  // namespace tv4::blueprint
