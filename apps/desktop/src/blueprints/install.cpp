/*
 * A blueprint is looked up by id, refused if it is unavailable on this system, and then run in two
 * phases: installation first, credential binding second. Both phases share one set of path
 * variables, one restore point id, one log and one set of notes, so what the first learns is there
 * for the second. Program checks and the PATH step follow, and stale caches are cleared whether
 * the run succeeded or not. The result holds the snapshot id, the files written, their fingerprint
 * and a summary. Nothing is stored in the desktop state until a caller passes that result to one
 * of the recording functions at the end.
 */
#include "blueprints/install.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <sstream>

#include "blueprint/snapshot.hpp"
#include "blueprints/availability.hpp"
#include "blueprints/manifest.hpp"
#include "blueprints/npm_cache.hpp"
#include "cli_path/cli_path.hpp"
#include "digest/digest.hpp"
#include "fsio/fs.hpp"
#include "own_endpoint/scan.hpp"
#include "own_endpoint/sources.hpp"
#include "platform/locations.hpp"
#include "relay_doctor/doctor_scan.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace tv4::blueprints {

namespace fs = std::filesystem;
using blueprint::BlueprintError;

namespace {

// Bytes that are not valid UTF-8 are replaced, so for such a path the text no longer names the
// same file.
std::string path_text(const fs::path& p) { return text::decode_utf8_lossy(p.native()); }

// A blank variable counts as unset, so it cannot turn a home folder into an empty path. The value
// is copied because later changes to the environment may invalidate the pointer from getenv.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || text::is_blank(v)) return std::nullopt;
  return std::string(v);
}

// Looks for an executable regular file in the absolute folders of PATH. Relative and empty
// elements are passed over, so the current folder never decides the answer, and a name containing
// a slash is not searched for at all.
bool program_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr || name.find('/') != std::string::npos) return false;
  std::string_view rest = path;
  // With "/usr/bin::bin:/opt/x" only /usr/bin and /opt/x are tried. The last element has no colon
  // after it: substr then takes the whole rest, and the npos test ends the loop.
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::error_code ec;
      const fs::path candidate = fs::path(dir) / name;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    }
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// A sink may come without a report callback, as the discarding one does, and calling an empty
// std::function would throw.
void report_to(const StepSink& sink, PlanStep step) {
  if (sink.report) sink.report(step);
}

// Without a progress callback in the sink, lines go to discard_running_step. The lambda holds its
// own copies of both texts because it is used after this function has returned.
blueprint::ProgressSink progress_for(const StepSink& sink, const std::string& step_id,
                                     const std::string& action) {
  if (sink.progress) return sink.progress(step_id, action);
  return [step_id, action](const std::string& line) { discard_running_step(step_id, action, line); };
}

// Used for the snapshots run_blueprint makes itself, so that they appear in the same form as an
// executed step.
PlanStep snapshot_step(const std::string& id) {
  return {"snapshot", "done", "backup_snapshot", fmt::format("Created SHA-256 restore snapshot {}", id),
          fmt::format("backup_snapshot: created {}", id)};
}

// Decides which actions count towards the target files and the fingerprint. Downloads and runtime
// or package installations are left out.
bool writes_file(const blueprint::BlueprintActionKind& a) {
  return std::holds_alternative<blueprint::PatchJsonc>(a.action) ||
         std::holds_alternative<blueprint::PatchToml>(a.action) ||
         std::holds_alternative<blueprint::PatchYaml>(a.action) ||
         std::holds_alternative<blueprint::WriteTemplateFile>(a.action);
}

// The check is made at compile time for each alternative of the variant: one without a path member
// gives an empty text. A new action type with such a member is picked up here, but not by
// writes_file.
std::string action_path(const blueprint::BlueprintActionKind& a) {
  return std::visit(
      [](const auto& x) -> std::string {
        if constexpr (requires { x.path; }) {
          return x.path;
        } else {
          return {};
        }
      },
      a.action);
}

// Clears what the run may have made stale, whatever its result.
void finish_run(app_state::CoreContext& core) {
  // Runs after failures too, since a run that stopped halfway may already have installed a package
  // or changed a configuration.
  invalidate_npm_global_cache();
  const auto inputs = core.scan_inputs();
  importers::invalidate_endpoint_scan(inputs);
  importers::scan_dead_proxies(inputs);
}

// What a run did besides its actions' results.
struct RunNotes {
  std::vector<std::string> not_run;  // Windows-only installers left out here
  std::vector<std::string> missing;  // notes of needed programs not found
};

// A Windows-only installer is not run elsewhere, and says so: the tool's
// configuration is still written, the program is the user's to install.
bool skip_windows_installer(const blueprint::BlueprintActionKind& action, const blueprint::PlanStep& plan,
                            const std::string& title, RunNotes& notes, std::vector<std::string>& log,
                            const StepSink& sink) {
  // On Windows nothing is skipped. Elsewhere the action is asked what it would install, and none
  // means it can run here.
  if constexpr (platform::current_os() == platform::Os::windows) return false;
  const auto what = windows_only_installer(action);
  if (!what) return false;
  const std::string here = os_display_name(platform::current_os_name());
  const std::string detail = fmt::format("Not run on {}: the {} installs only on Windows", here, *what);
  const std::string line =
      fmt::format("{}: not run on {}: the {} installs only on Windows; install {} from its own site",
                  plan.action, here, *what, title);
  // The skip goes to three places: the sink for the user, the log, and the notes, from which
  // run_blueprint concludes that the program was not installed. Returning true makes run_phase go
  // on with the next action, so a skip is not a failure.
  report_to(sink, {plan.step, "skipped", plan.action, detail, line});
  log.push_back(line);
  notes.not_run.push_back(*what);
  return true;
}

// The actions of one phase; the first failure ends the run.
std::expected<void, BlueprintError> run_phase(const Blueprint& bp, const blueprint::ActionList& list,
                                              const blueprint::ExecContext& ctx, const fs::path& db,
                                              const std::vector<std::string>& targets,
                                              std::optional<std::string>& snapshot_id, bool& shim_written,
                                              std::vector<std::string>& log, RunNotes& notes,
                                              const StepSink& sink) {
  const std::string& id = bp.id;
  for (const auto& action : list) {
    // The plan supplies the step id, action name and label for the reports, with the run's
    // variables filled in.
    const blueprint::PlanStep plan = blueprint::plan_step(action, ctx.vars);
    // Comes before the "running" report, so a skipped installer is shown as skipped only.
    if (skip_windows_installer(action, plan, english_title(bp), notes, log, sink)) continue;
    report_to(sink, {plan.step, "running", plan.action, plan.label, "$ " + plan.label});
    const blueprint::ProgressSink progress = progress_for(sink, plan.step, plan.action);
    // The snapshot id and the shim flag are references to run_blueprint's variables, so what one
    // phase leaves in them is seen by the next phase and by the steps after it.
    auto done = blueprint::execute_action(id, action, ctx, db, targets, snapshot_id, progress, shim_written);
    if (!done) {
      // The text is taken first because the error itself is moved into the return value.
      const std::string text = done.error().message();
      report_to(sink, {plan.step, "error", plan.action, text, "ERROR: " + text});
      return std::unexpected(std::move(done.error()));
    }
    report_to(sink, {plan.step, "done", plan.action, plan.label, *done});
    log.push_back(std::move(*done));
  }
  return {};
}

enum class Shelf { Apps, Presets };

// Searches only the chosen shelf, so a preset's id is unknown when asked for as an app. The steps
// run in the order load, find, availability, run, and each failure returns a text without going
// further.
RunResult lookup_and_run(app_state::CoreContext& core, const std::string& id, Shelf shelf,
                         const StepSink& sink) {
  auto loaded = manifest();
  if (!loaded) return std::unexpected(loaded.error());
  const auto& list = shelf == Shelf::Apps ? loaded->get().apps : loaded->get().presets;
  const auto it = list.find(id);
  if (it == list.end())
    return std::unexpected(shelf == Shelf::Apps ? fmt::format("unknown canonical app_id: {}", id)
                                                : fmt::format("unknown preset_id: {}", id));
  // Refused before anything is made or written.
  if (auto missing = unavailable_on(loaded->get(), it->second)) return std::unexpected(missing->reason);
  return run_blueprint(core, it->second, sink);
}

}  // namespace

// With no callbacks set, reports are dropped, progress goes to the fallback and the built-in PATH
// step is used.
StepSink discarding_sink() { return {}; }

void discard_running_step(const std::string& step_id, const std::string& action, const std::string& line) {
  (void)blueprint::running_step(step_id, action, line);
}

// Builds the variables that placeholders such as "${SANDBOX_HOME}" are filled from, and creates
// the folders behind them. By default everything lies under the sandbox root; when the real
// environment is allowed, only home and the two application data folders move to the user's own,
// while project, config and shims stay in the sandbox.
Vars expand_target_path(const app_state::CoreContext& core, const std::string& anthropic_base,
                        const std::string& openai_base, const std::string& key) {
  const fs::path root = core.sandbox_dir;
  fs::path home = root / "home";
  fs::path local = root / "localappdata";
  fs::path appdata = root / "appdata";
  if (own_endpoint::real_env_allowed(core.scan_real_home)) {
    // USERPROFILE wins over HOME. With neither set, home stays inside the sandbox.
    if (auto v = env_text("USERPROFILE")) {
      home = *v;
    } else if (auto h = env_text("HOME")) {
      home = *h;
    }
    // On Linux the two folders are the XDG data and configuration bases,
    // where the Linux builds of the tools keep theirs; none of them reads the
    // Windows variables, so a stray APPDATA moves nothing.
    const auto as_path = [](std::string v) { return fs::path(v); };
    const bool linux_os = platform::current_os() == platform::Os::linux_os;
    // Outside Linux the variable is used when it has text, and the platform's own folder
    // otherwise.
    local = linux_os ? platform::data_home()
                     : env_text("LOCALAPPDATA").transform(as_path).value_or(platform::data_home());
    appdata = linux_os ? platform::config_home()
                       : env_text("APPDATA").transform(as_path).value_or(platform::config_home());
  }
  // The folders are made before their names are handed out, so later steps can expect them. A
  // failure is not reported at this point.
  for (const fs::path& dir : {home, local, appdata, root / "project", root / "config", root / "shims"})
    (void)blueprint::make_dir_all(dir);
  // SANDBOX_HOME, USERPROFILE and HOME share one value, so a path resolves to the same place
  // whichever of them it uses.
  return {
      {"SANDBOX_HOME", path_text(home)},
      {"USERPROFILE", path_text(home)},
      {"HOME", path_text(home)},
      {"LOCALAPPDATA", path_text(local)},
      {"APPDATA", path_text(appdata)},
      {"PROJECT_ROOT", path_text(root / "project")},
      {"SANDBOX_CONFIG", path_text(root / "config")},
      {"TV4_SHIMS_DIR", path_text(root / "shims")},
      {"TV4_MINGIT_BASH", path_text(root / "runtimes/mingit/bin/bash.exe")},
      {"LOCAL_GW_ANTHROPIC", anthropic_base},
      {"LOCAL_GW_OPENAI", openai_base},
      {"LOCAL_GW_TOKEN", key},
  };
}

// Flattens the scan into plain records in scan order. A definition without a value gets an empty
// text and is marked inactive, as dynamic ones are, so that the empty text is not taken for a real
// setting.
std::vector<EnvDefinition> tool_env_definitions(const own_endpoint::ToolEnv& env) {
  std::vector<EnvDefinition> out;
  own_endpoint::sources::scan_relay_sources(env, [&](const own_endpoint::sources::SettingSource& src,
                                                     const own_endpoint::sources::VarDefinition& d) {
    out.push_back({d.name, d.value.value_or(""), static_cast<std::uint8_t>(src.kind),
                   d.dynamic || !d.value.has_value()});
  });
  return out;
}

// Two passes make the exact upper-case name win wherever it stands: of "no_proxy=a" followed by
// "NO_PROXY=b" the result is b. Within a pass the first match in scan order is taken. Inactive
// definitions and those from one kind of settings source are ignored in both.
std::optional<std::string> find_no_proxy(const own_endpoint::ToolEnv& env) {
  const auto defs = tool_env_definitions(env);
  auto usable = [](const EnvDefinition& d) {
    return !d.inactive &&
           d.source_kind != static_cast<std::uint8_t>(own_endpoint::SourceKind::ClaudeSettings);
  };
  for (const auto& d : defs)
    if (usable(d) && d.name == "NO_PROXY") return d.value;
  for (const auto& d : defs)
    if (usable(d) && text::ascii_lower(d.name) == "no_proxy") return d.value;
  return std::nullopt;
}

// Takes the first finding of the scan, so its order decides when there are several.
std::optional<std::string> first_own_endpoint(std::string_view tool_id, const own_endpoint::ToolEnv& env,
                                              std::uint16_t gateway_port) {
  auto found = own_endpoint::scan_own_endpoints(tool_id, env, gateway_port);
  if (found.empty()) return std::nullopt;
  return found.front().host;
}

// Lists the resolved files the run writes, in action order and without repeats. Comparison is by
// path elements and not by text, so "/a//b" and "/a/b" count as one file, and the first spelling
// is kept.
std::vector<std::string> collect_target_paths(const blueprint::ActionList& actions, const Vars& vars) {
  std::vector<std::string> out;
  for (const auto& a : actions) {
    if (!writes_file(a)) continue;
    std::string p = blueprint::resolve_target_path(action_path(a), vars);
    const fs::path as_path(p);
    if (std::ranges::none_of(out, [&](const std::string& o) { return fs::path(o) == as_path; }))
      out.push_back(std::move(p));
  }
  return out;
}

// Hashes the seed followed by each file as newline, path, colon and content: seed "s1" with file
// /a holding "x" hashes "s1\n/a:x". The order of paths therefore matters, and comparing two
// fingerprints needs the same order.
std::string config_fingerprint(std::string_view seed, const std::vector<std::string>& paths) {
  std::string buf(seed);
  for (const auto& p : paths) {
    const auto bytes = fsio::read_regular_file(p);
    // A file that cannot be read adds nothing, not even its path, so it hashes like a file that
    // was not listed.
    if (!bytes) continue;
    buf += "\n";
    buf += p;
    buf += ":";
    buf += *bytes;
  }
  return digest::sha256_hex(buf);
}

// Puts the shims folder on PATH for new terminals, but only when this run wrote a shim and the
// context wants the folder there.
void verify_health_step(const blueprint::ExecContext& ctx, bool shim_written, std::vector<std::string>& log,
                        const std::function<void(const PlanStep&)>& report) {
  if (!shim_written || !ctx.shims_on_path) return;
  const fs::path shims = ctx.sandbox_root / "shims";
  auto added = cli_path::ensure_cli_on_path(shims);
  std::string text;
  std::string status;
  if (added) {
    text = cli_path::format_report(path_text(shims), *added);
    status = "done";
  } else {
    // A failure here is reported as skipped and does not fail the run, whose files are already in
    // place.
    text = fmt::format("cli_path: could not add {} to PATH for new terminals: {}", path_text(shims),
                       added.error());
    status = "skipped";
  }
  log.push_back(text);
  // The log gets the line in both cases; the report callback is optional.
  if (report) report({"verify_health", status, "cli_path", text, text});
}

// Returns an outcome only when both phases finished. It leaves the desktop state alone, so the
// caller has to record the outcome afterwards.
RunResult run_blueprint(app_state::CoreContext& core, const Blueprint& bp, const StepSink& sink) {
  const std::string& id = bp.id;
  const std::string anthropic = fmt::format("http://127.0.0.1:{}/anthropic", core.gateway_port);
  const std::string openai = fmt::format("http://127.0.0.1:{}/openai", core.gateway_port);
  // Without a store there would be no restore point, so the run is refused before folders are made
  // or actions started.
  if (!core.snapshot_store) return std::unexpected(std::string("snapshot manager unavailable"));
  const fs::path db = core.snapshot_store->db_path;

  Vars vars = expand_target_path(core, anthropic, openai, core.local_gateway_token);
  // The variable is added only when a value was found; otherwise it is missing from the map and
  // not empty.
  if (auto no_proxy = find_no_proxy(own_endpoint::tool_environment(core.sandbox_dir, core.scan_real_home)))
    vars["TV4_HOST_NO_PROXY"] = *no_proxy;

  blueprint::ExecContext ctx = blueprint::exec_context_new(core.sandbox_dir);
  // A copy, because the original is needed again to resolve snapshot targets and target files.
  ctx.vars = vars;

  const blueprint::ActionList all = bp.action_list();
  const auto phases = blueprint::partition_actions(all);
  std::optional<std::string> snapshot_id;
  std::vector<std::string> log;
  RunNotes notes;
  bool shim_written = false;

  // Kept in a lambda so that each early return inside it still reaches finish_run.
  auto run = [&]() -> std::expected<void, BlueprintError> {
    // Conflicts are checked before the first action, so a refused blueprint changes none of the
    // files it targets.
    for (const auto& other : bp.conflicts_with) {
      if (std::ranges::find(ctx.active_blueprints, other) == ctx.active_blueprints.end()) continue;
      report_to(sink, {"verify_env", "error", "conflict_check",
                       fmt::format("Conflict with active blueprint '{}'", other), std::nullopt});
      return std::unexpected(BlueprintError::conflict(id, other));
    }
    if (auto made = blueprint::ensure_sandbox_dirs(core.sandbox_dir); !made)
      return std::unexpected(BlueprintError(made.error()));
    // Collected from the actions of both phases, so a snapshot taken during installation also
    // covers the files that binding changes later.
    const auto targets = blueprint::collect_snapshot_targets(all, vars);
    if (auto r = run_phase(bp, phases.install, ctx, db, targets, snapshot_id, shim_written, log, notes, sink);
        !r)
      return r;
    if (!phases.bind.empty()) {
      // Binding must not change files without a restore point. This makes one when the install
      // phase left no id; with an empty target list there is nothing to save, and the fallback
      // after the run supplies the id.
      if (!snapshot_id && !targets.empty()) {
        const std::vector<fs::path> files(targets.begin(), targets.end());
        auto made = blueprint::create_snapshot(db, id, files);
        if (!made) return std::unexpected(BlueprintError(made.error()));
        report_to(sink, snapshot_step(*made));
        snapshot_id = *made;
      }
      if (auto r = run_phase(bp, phases.bind, ctx, db, targets, snapshot_id, shim_written, log, notes, sink);
          !r)
        return r;
    }
    // Done after both phases, so a program the run itself put on PATH is found. A missing one adds
    // a note and a skipped report, but the run still succeeds.
    for (const ProgramCheck& check : bp.checks) {
      if (program_on_path(check.program)) continue;
      const std::string text =
          fmt::format("check_program: {} is not installed; {}", check.program, check.note);
      report_to(sink, {"verify_env", "skipped", "check_program", text, text});
      log.push_back(text);
      notes.missing.push_back(text);
    }
    // A sink's own health step replaces the built-in one; the two do not both run.
    if (sink.verify_health) {
      sink.verify_health(ctx, shim_written, log);
    } else {
      verify_health_step(ctx, shim_written, log, sink.report);
    }
    return {};
  };
  auto ran = run();
  // Must come before the error is returned, or a failed run would leave the stale caches behind.
  finish_run(core);
  if (!ran)
    return std::unexpected(fmt::format("blueprint execution failed for '{}': {}", id, ran.error().message()));

  // The outcome always carries a snapshot id. A run that ended without one gets a snapshot of the
  // calibration record alone, at the same path convert_entry builds from SANDBOX_CONFIG.
  if (!snapshot_id) {
    const fs::path record = core.sandbox_dir / "config" / "calibrated" / bp.kind / (bp.id + ".json");
    auto made = blueprint::create_snapshot(db, id, {record});
    if (!made) return std::unexpected(fmt::format("snapshot creation failed: {}", made.error().message()));
    report_to(sink, snapshot_step(*made));
    snapshot_id = *made;
  }

  BlueprintRunOutcome out;
  out.snapshot_id = *snapshot_id;
  out.target_files = collect_target_paths(all, vars);
  // The snapshot id is the seed, so two runs that leave identical files still differ in
  // fingerprint when their ids differ. The files are read after the run and so with their new
  // content.
  out.fingerprint = config_fingerprint(out.snapshot_id, out.target_files);
  // Counts the steps of both phases, including installers that were skipped on this system.
  const std::size_t n = phases.install.size() + phases.bind.size();
  out.summary = bp.kind == "preset"
                    ? fmt::format("Applied Zuzu-Rud preset {} ({} actions, SQLite CST snapshot)", bp.id, n)
                    : fmt::format("{} Phase 1 + Phase 2 calibrated & API bound ({} actions)", bp.id, n);
  // True when no installer was skipped, which includes a blueprint that had none to run.
  out.program_installed = notes.not_run.empty();
  if (!out.program_installed) {
    out.notes.push_back(
        fmt::format("Tolvane set up the configuration of {0}; {0} itself was not installed "
                    "because its installer runs only on Windows: install it from its own site",
                    english_title(bp)));
  }
  for (auto& m : notes.missing) out.notes.push_back(std::move(m));
  // Notes are appended to the summary as well, each after "; ", so they also reach the snapshot
  // record, which stores only the summary.
  for (const auto& note : out.notes) out.summary += "; " + note;
  return out;
}

// For callers that want only the result: progress and reports are dropped, while the log and notes
// are still gathered.
RunResult install_app_blueprint(app_state::CoreContext& core, const std::string& app_id) {
  return lookup_and_run(core, app_id, Shelf::Apps, discarding_sink());
}

RunResult apply_preset(app_state::CoreContext& core, const std::string& preset_id) {
  return lookup_and_run(core, preset_id, Shelf::Presets, discarding_sink());
}

RunResult install_app_blueprint(app_state::CoreContext& core, const std::string& app_id,
                                const StepSink& sink) {
  return lookup_and_run(core, app_id, Shelf::Apps, sink);
}

// Meant for a run that succeeded. Unlike a preset, an app installed again has its record replaced,
// so it then points to the newest snapshot.
void record_install(state::DesktopState& s, const std::string& app_id, const BlueprintRunOutcome& outcome) {
  const std::string now = relay_doctor::utc_now_text();
  // `installed` says Tolvane installed the program; a run that only wrote
  // the configuration leaves it false.
  s.installed_apps[app_id] =
      state::InstalledAppRecord{outcome.program_installed, true, true, "tv4", outcome.snapshot_id};
  // Inserted at the front, which keeps the list newest first; the older snapshots stay in it.
  s.snapshots.insert(s.snapshots.begin(), state::SnapshotRecord{outcome.snapshot_id, app_id, outcome.summary,
                                                                outcome.fingerprint, now, false});
}

void record_preset_apply(state::DesktopState& s, const std::string& preset_id,
                         const BlueprintRunOutcome& outcome) {
  const std::string now = relay_doctor::utc_now_text();
  // A preset applied again keeps its first restore point: only that one
  // holds the files as they were before the preset, which is what its
  // rollback must bring back.
  s.enabled_presets.try_emplace(preset_id, outcome.snapshot_id);
  // Added on each application, even when the preset above keeps its earlier id, so the list can
  // hold several snapshots for one preset.
  s.snapshots.insert(s.snapshots.begin(),
                     state::SnapshotRecord{outcome.snapshot_id, preset_id, outcome.summary,
                                           outcome.fingerprint, now, false});
}

}  // namespace tv4::blueprints
