#include <fmt/format.h>

#include <array>
#include <fstream>

#include "blueprint/behaviours.hpp"
#include "blueprint/download.hpp"
#include "blueprint/provision.hpp"
#include "fsio/fs.hpp"
#include "paths/paths.hpp"
#include "runtime/process.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace tv4::blueprint {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kDownloadLimit = 90s;
constexpr auto kEditorLimit = 600s;

bool blank(const std::optional<std::string>& v) { return !v || text::trim(*v).empty(); }
bool blank(const std::string& v) { return text::trim(v).empty(); }

std::string shown(const fs::path& p) { return text::decode_utf8_lossy(p.native()); }

BlueprintError io_error(const fs::path& p) {
  return BlueprintError(fsio::IoError::from_errno(errno ? errno : EIO, shown(p)));
}

std::expected<std::string, BlueprintError> read_whole(const fs::path& p) {
  auto bytes = fsio::read_all(p);
  if (!bytes) return std::unexpected(BlueprintError(bytes.error()));
  return std::move(*bytes);
}

bool inside(const fs::path& path, const fs::path& dir) {
  const fs::path p = path.lexically_normal();
  const fs::path d = dir.lexically_normal();
  auto [di, pi] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
  return (di == d.end() || (std::next(di) == d.end() && di->empty())) && pi != p.end();
}

// Files that end up being run: the sandbox's own program folders (shims,
// runtimes, and the cache that portable binaries are synced from) and the
// usual program and installer types.
bool is_program_download(const fs::path& dest, const fs::path& root) {
  if (inside(dest, paths::shims_dir(root)) || inside(dest, paths::runtimes_dir(root)) ||
      inside(dest, paths::cache_dir(root))) {
    return true;
  }
  static constexpr std::array<std::string_view, 10> kProgramTypes = {
      ".exe", ".msi", ".dmg", ".pkg", ".sh", ".command", ".appimage", ".run", ".deb", ".rpm"};
  const std::string ext = text::ascii_lower(dest.extension().string());
  return std::ranges::find(kProgramTypes, ext) != kProgramTypes.end();
}

ActionResult install_vscode_extension(const DownloadAsset& a) {
  const std::string editor = a.editor_cli ? *a.editor_cli : std::string("code");
  const std::string id(text::trim(*a.vscode_extension_id));
  if (!command_answers(editor)) {
    return fmt::format("download_asset: editor CLI '{}' not found on PATH; calibrated settings for {}",
                       editor, id);
  }
  const std::string source = "vscode:" + id;
  auto ran = runtime::run_with_timeout(
      runtime::CommandSpec(editor).arg("--install-extension").arg(id).arg("--force"), kEditorLimit);
  if (!ran) {
    return std::unexpected(BlueprintError::asset_download(
        source, fmt::format("failed to run {}: {}", editor, ran.error().message())));
  }
  if (ran->exit_code != 0) {
    return std::unexpected(BlueprintError::asset_download(
        source, fmt::format("{} --install-extension failed: {}", editor, text::trim(ran->stderr_text))));
  }
  return fmt::format("download_asset: installed VS Code extension {}", id);
}

ActionResult direct_download(const DownloadAsset& a, const ActionRun& run) {
  const ExecContext& ctx = run.context;
  if (blank(a.url) || blank(a.dest)) return std::string("download_asset: no direct URL asset required");
  const std::string url = paths::expand_placeholders(a.url, ctx.vars);
  const fs::path dest(resolve_target_path(a.dest, ctx.vars));
  if (!a.sha256 && is_program_download(dest, ctx.sandbox_root)) {
    return std::unexpected(BlueprintError::asset_download(
        url, "a program download must carry a sha256 checksum; nothing was written"));
  }
  if (dest.has_parent_path()) {
    if (auto made = make_dir_all(dest.parent_path()); !made)
      return std::unexpected(BlueprintError(made.error()));
  }

  std::string bytes;
  if (url.starts_with("file://")) {
    auto read = read_whole(fs::path(url.substr(7)));
    if (!read) return std::unexpected(read.error());
    bytes = std::move(*read);
  } else {
    if (ctx.offline) {
      const fs::path cached = paths::cache_dir(ctx.sandbox_root) / dest.filename();
      std::error_code ec;
      if (fs::exists(cached, ec)) {
        auto read = read_whole(cached);
        if (!read) return std::unexpected(read.error());
        bytes = std::move(*read);
      }
    } else {
      auto fetched = run_download_worker(url, kDownloadLimit);
      if (!fetched) return std::unexpected(fetched.error());
      bytes = std::move(*fetched);
    }
    // Nothing received (or nothing cached) must never truncate the destination.
    if (bytes.empty()) return std::unexpected(BlueprintError::asset_download(url, "downloaded 0 bytes"));
  }

  if (a.sha256) {
    const std::string expected = paths::expand_placeholders(*a.sha256, ctx.vars);
    const std::string actual = sha256_hex(bytes);
    if (text::ascii_lower(text::trim(expected)) != actual) {
      return std::unexpected(BlueprintError::asset_sha256_mismatch(shown(dest), expected, actual));
    }
  }

  std::ofstream out(dest, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::unexpected(io_error(dest));
  return fmt::format("download_asset: wrote {} bytes to {}", bytes.size(), shown(dest));
}

}  // namespace

ActionResult run_download_asset(const DownloadAsset& a, ActionRun& run) {
  if (!run.context.offline) {
    if (!blank(a.winget_id)) {
      return fmt::format("download_asset: skipped Windows winget package {} on non-Windows", *a.winget_id);
    }
    if (!blank(a.msstore_id)) {
      return fmt::format("download_asset: skipped msstore package {} on non-Windows", *a.msstore_id);
    }
    if (!blank(a.vscode_extension_id)) return install_vscode_extension(a);
    return direct_download(a, run);
  }
  if (!blank(a.url)) return direct_download(a, run);
  return std::string("download_asset: skipped package-manager step in offline mode");
}

ActionResult run_sync_portable_bin(const SyncPortableBin& a, ActionRun& run) {
  const ExecContext& ctx = run.context;
  const fs::path& root = ctx.sandbox_root;
  const fs::path dest_dir(resolve_target_path(a.dest_dir, ctx.vars));
  if (auto made = make_dir_all(dest_dir); !made) return std::unexpected(BlueprintError(made.error()));
  std::vector<fs::path> candidates;
  if (a.source_path) {
    candidates.emplace_back(resolve_target_path(*a.source_path, ctx.vars));
  } else {
    candidates = {paths::uv_runtime_dir(root) / a.binary_name, paths::node_runtime_dir(root) / a.binary_name,
                  paths::mingit_runtime_dir(root) / "cmd" / a.binary_name,
                  paths::shims_dir(root) / a.binary_name, paths::cache_dir(root) / a.binary_name};
  }
  for (const auto& source : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) continue;
    const fs::path dest = dest_dir / a.binary_name;
    fs::copy_file(source, dest, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
      const auto perms = fs::status(source, ec).permissions();
      if (!ec) fs::permissions(dest, perms, ec);
    }
    if (ec) return std::unexpected(BlueprintError(fsio::IoError::from_errno(ec.value(), shown(dest))));
    return fmt::format("sync_portable_bin: synced {} -> {}", shown(source), shown(dest));
  }
  return std::unexpected(BlueprintError::portable_binary_not_found(a.binary_name));
}

}  // namespace tv4::blueprint
