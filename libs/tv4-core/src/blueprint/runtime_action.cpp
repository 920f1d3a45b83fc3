/*
 * Carries out the blueprint action that prepares a runtime folder, and leaves a JSON record of the
 * outcome in it. For Node a usable runtime must be obtained, and its source, version and path go
 * into the record; for the other kinds the code just notes whether the tool answers, and a missing
 * tool is no error. The record is written last, so a failure to get Node returns before any new
 * record is saved.
 */
#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "blueprint/behaviours.hpp"
#include "blueprint/provision.hpp"
#include "endpoints/endpoint_settings.hpp"
#include "endpoints/mirrors.hpp"
#include "npm_install/sandbox_node.hpp"
#include "paths/paths.hpp"
#include "shell_path/shell_path.hpp"
#include "text/utf8.hpp"

namespace tv4::blueprint {

namespace fs = std::filesystem;

namespace {

fs::path runtime_dir(const fs::path& root, runtime::RuntimeKind kind) {
  switch (kind) {
    case runtime::RuntimeKind::Node: return paths::node_runtime_dir(root);
    case runtime::RuntimeKind::Uv: return paths::uv_runtime_dir(root);
    case runtime::RuntimeKind::Mingit: return paths::mingit_runtime_dir(root);
  }
  // Reached just for a value outside the enumerators, which is then treated as Node.
  return paths::node_runtime_dir(root);
}

// Needs an existing folder and replaces any earlier record there.
std::expected<void, BlueprintError> write_record(const fs::path& dir, nlohmann::json record) {
  std::string text;
  try {
    // dump throws on strings that are not valid UTF-8, so the exception is turned into an error
    // result here.
    text = record.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(BlueprintError::blueprint_json(e.what()));
  }
  const fs::path file = dir / ".tv4-runtime.json";
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // Checked after close, because buffered text may reach the disk only then and a full disk would
  // go unnoticed earlier. A stream can fail without setting errno, hence EIO as the substitute.
  if (!out) {
    return std::unexpected(BlueprintError(
        fsio::IoError::from_errno(errno ? errno : EIO, text::decode_utf8_lossy(file.native()))));
  }
  return {};
}

// "22.16.0" reads as "22.16"; other texts stay as written.
std::string short_version(std::string v) {
  // Two dots are required so that "22.0" is not cut to "22"; "22.0.0" becomes "22.0", and
  // "22.16.10" stays because it ends in ".10".
  if (std::ranges::count(v, '.') == 2 && v.ends_with(".0")) v.resize(v.size() - 2);
  return v;
}

// Why ensure_runtime found no Node.js to use, with what it did find.
BlueprintError node_unavailable(const ExecContext& ctx, const std::optional<std::string>& min_version,
                                const std::string& error) {
  std::string needed = min_version ? fmt::format("Node.js {} or newer is needed", short_version(*min_version))
                                   : std::string("Node.js is needed");
  // Both lookups pass no minimum on purpose: a Node.js that was rejected as too old can then be
  // named in the message. The sandbox is asked first, then the system.
  std::optional<npm_install::NodeRuntime> found = npm_install::sandbox_node(ctx.sandbox_root, std::nullopt);
  if (!found) found = shell_path::find_node_binary(std::nullopt);
  std::string seen =
      found ? fmt::format("found {} at {}", found->version, text::decode_utf8_lossy(found->path.native()))
            : std::string("none was found on PATH");
  std::string why = ctx.offline ? fmt::format("none can be downloaded: {}", error)
                                : fmt::format("downloading one failed: {}", error);
  return BlueprintError::runtime_unavailable(std::move(needed), std::move(seen), std::move(why));
}

}  // namespace

ActionResult run_ensure_runtime(const EnsureRuntime& a, ActionRun& run) {
  const ExecContext& ctx = run.context;
  const fs::path dir = runtime_dir(ctx.sandbox_root, a.runtime);
  // Comes first because write_record opens its file without creating the folder.
  if (auto made = make_dir_all(dir); !made) return std::unexpected(BlueprintError(made.error()));
  const endpoints::MirrorSet mirrors = endpoints::select_mirrors(ctx.mirror_region);
  const std::string dir_text = text::decode_utf8_lossy(dir.native());

  // nlohmann's object keeps its keys sorted, as the record wants them.
  nlohmann::json record = {
      {"runtime", std::string(runtime_kind_name(a.runtime))},
      {"min_version", a.min_version ? nlohmann::json(*a.min_version) : nlohmann::json(nullptr)},
      {"mirror_region", mirrors.region},
      {"node_dist_mirror", mirrors.node_dist},
      {"npm_registry", mirrors.npm_registry},
      {"tv4_asset_base", mirrors.asset_base},
  };
  std::string message;
  if (a.runtime == runtime::RuntimeKind::Node) {
    auto node = ensure_runtime(ctx.sandbox_root, a.min_version, ctx.offline, mirrors.node_dist);
    // The error text is wrapped with what was needed and what was found, so the user sees more
    // than the download failure.
    if (!node) return std::unexpected(node_unavailable(ctx, a.min_version, node.error()));
    const bool system = node->source == npm_install::NodeSource::System;
    const std::string source(npm_install::node_source_name(node->source));
    record["source"] = source;
    record["version"] = node->version;
    record["bin"] = text::decode_utf8_lossy(node->path.native());
    // Holds the bare command name, while "bin" holds the full path; it is null when Node came from
    // anywhere but the system.
    record["detected_system_bin"] = system ? nlohmann::json("node") : nlohmann::json(nullptr);
    message = fmt::format("ensure_runtime: prepared Node in {} (source={}, version={}, mirror={})", dir_text,
                          source, node->version, mirrors.region);
  } else {
    const std::string tool = a.runtime == runtime::RuntimeKind::Uv ? "uv" : "git";
    // Offline runs skip the check, so null in the record can mean "not checked" as well as "not
    // found".
    const bool detected = !ctx.offline && command_answers(tool);
    record["detected_system_bin"] = detected ? nlohmann::json(tool) : nlohmann::json(nullptr);
    message = fmt::format("ensure_runtime: prepared {} in {} (system={}, mirror={})",
                          runtime_kind_display(a.runtime), dir_text,
                          detected ? fmt::format("Some(\"{}\")", tool) : std::string("None"), mirrors.region);
  }
  if (auto written = write_record(dir, std::move(record)); !written) return std::unexpected(written.error());
  return message;
}

}  // namespace tv4::blueprint
