/*
 * Provides a Node.js runtime: one already in the sandbox, else one found on the system, else a
 * fresh download. ensure_runtime picks a release from the site's index, checks the archive against
 * the published checksum, unpacks it in a scratch folder and starts the new binary once before
 * anything existing is touched. swap_node_runtime then exchanges the runtimes by renaming and
 * carries the installed npm packages over. Failures are returned as text. ScratchGuard clears the
 * scratch folder on every way out, unless the swap reports that it must stay.
 */
#include "blueprint/provision.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "blueprint/download.hpp"
#include "paths/paths.hpp"
#include "random/random.hpp"
#include "runtime/process.hpp"
#include "shell_path/shell_path.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace tv4::blueprint {

namespace fs = std::filesystem;
using npm_install::NodeRuntime;

namespace {

// Marks the temporary folders so that remove_stale_scratch can tell them from runtimes and
// recovery folders in the same directory.
constexpr std::string_view kScratchPrefix = ".tv4-node-";

bool is_hex(std::string_view s) {
  return std::ranges::all_of(
      s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); });
}

bool plain_version_text(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '+' || c == '_';
  });
}

// Looks at the entry itself, so a link whose target is gone still counts as existing. An entry
// that cannot be examined counts as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Removes the scratch folder when provisioning ends, unless it still holds the
// only copy of the user's npm packages.
struct ScratchGuard {
  fs::path dir;
  bool keep = false;
  ~ScratchGuard() {
    // The guard exists before the folder does; until dir is set, an early return removes nothing.
    if (dir.empty() || keep) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::expected<std::string, std::string> fetch(const std::string& url, std::chrono::seconds limit) {
  auto body = run_download_worker(url, limit);
  if (!body) return std::unexpected(body.error().message());
  return std::move(*body);
}

// The system and processor are those the program was built for, fixed at compile time. "unknown"
// is turned into an error by node_platform.
std::string os_name() {
#if defined(__APPLE__)
  return "macos";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string cpu_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace

bool command_answers(const std::string& name) {
  // A tool that hangs on --version must not hold the install forever.
  auto run = runtime::run_with_timeout(runtime::CommandSpec(name).arg("--version"), std::chrono::seconds(30));
  // A command that cannot be started or exits with another code counts as not answering.
  return run && run->exit_code == 0;
}

// Translates system and processor names into the ones used in Node.js archive names: "linux" with
// "x86_64" gives "linux-x64". If either part is unknown the result is an error that names both.
std::expected<std::string, std::string> node_platform(std::string_view os, std::string_view cpu) {
  std::string os_part;
  if (os == "macos" || os == "darwin") os_part = "darwin";
  if (os == "linux") os_part = "linux";
  std::string cpu_part;
  if (cpu == "x86_64" || cpu == "x64") cpu_part = "x64";
  if (cpu == "aarch64" || cpu == "arm64") cpu_part = "arm64";
  if (os_part.empty() || cpu_part.empty()) {
    return std::unexpected(fmt::format("this platform ({}/{}) is not supported", os, cpu));
  }
  return os_part + "-" + cpu_part;
}

std::expected<std::string, std::string> node_platform() { return node_platform(os_name(), cpu_name()); }

// Returns the newest LTS release that is not older than the minimum. The whole index is scanned,
// so its order does not matter: with a minimum of 22.16 and LTS entries v20.19.0, v22.17.0 and
// v22.18.0, the result is "v22.18.0". Malformed entries are skipped.
std::expected<std::string, std::string> choose_node_release(const nlohmann::json& index,
                                                            const std::optional<std::string>& min_version) {
  std::optional<npm_install::VersionTriple> min;
  if (min_version) {
    // A minimum that cannot be parsed is an error; ignoring it could deliver a runtime that is too
    // old.
    min = npm_install::parse_version(*min_version);
    if (!min)
      return std::unexpected(
          fmt::format("the required Node.js version '{}' is not a valid version", *min_version));
  }
  const nlohmann::json* best = nullptr;
  npm_install::VersionTriple best_triple;
  if (index.is_array()) {
    for (const auto& entry : index) {
      if (!entry.is_object()) continue;
      auto version = entry.find("version");
      auto lts = entry.find("lts");
      if (version == entry.end() || !version->is_string() || lts == entry.end()) continue;
      // The index gives the LTS code name as a string, or false for other releases. A plain true
      // is accepted too, an empty string is not.
      const bool is_lts = (lts->is_boolean() && lts->get<bool>()) ||
                          (lts->is_string() && !lts->get_ref<const std::string&>().empty());
      if (!is_lts) continue;
      const std::string& written = version->get_ref<const std::string&>();
      // The version becomes part of a URL and of a file name: nothing but a plain version text.
      if (!plain_version_text(text::trim(written))) continue;
      auto triple = npm_install::parse_version(written);
      if (!triple || (min && *triple < *min)) continue;
      if (best == nullptr || *triple > best_triple) {
        // Points into the index, which stays unchanged until the text is copied below.
        best = &*version;
        best_triple = *triple;
      }
    }
  }
  if (best == nullptr) {
    if (min_version)
      return std::unexpected(fmt::format("no Node.js LTS release of {} or newer was found", *min_version));
    return std::unexpected(std::string("no Node.js LTS release was found"));
  }
  std::string chosen(text::trim(best->get_ref<const std::string&>()));
  // Release folders and archive names carry the "v", so "22.16.0" becomes "v22.16.0".
  if (!chosen.starts_with('v')) chosen.insert(0, "v");
  return chosen;
}

// Reads lines of the form "digest  name". A last line without a line break is read too: its end is
// the end of the text, and the next position lies beyond it, which ends the loop. Lines with fewer
// than two words are skipped.
std::optional<std::string> find_checksum(std::string_view shasums, std::string_view archive_name) {
  std::size_t pos = 0;
  while (pos <= shasums.size()) {
    std::size_t end = shasums.find('\n', pos);
    if (end == std::string_view::npos) end = shasums.size();
    std::string_view line = shasums.substr(pos, end - pos);
    pos = end + 1;

    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < line.size() && tokens.size() < 2) {
      while (i < line.size() && is_space(line[i])) ++i;
      std::size_t start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    if (tokens.size() < 2) continue;
    std::string_view digest = tokens[0];
    // A leading star, which checksum tools write for binary mode, is dropped before the names are
    // compared.
    std::string_view name = tokens[1];
    while (name.starts_with('*')) name.remove_prefix(1);
    // Only 64 hexadecimal digits, the length of a SHA-256, are accepted. The digest is returned as
    // written, so the caller has to compare it ignoring case.
    if (digest.size() == 64 && is_hex(digest) && name == archive_name) return std::string(digest);
  }
  return std::nullopt;
}

// Clears scratch entries left behind by runs that ended without cleaning up. The one-hour margin
// spares a folder that another process may still be using: at 12:00 an entry from 10:59 goes, one
// from 11:00 stays. Errors are ignored, since this is only tidying.
void remove_stale_scratch(const fs::path& runtimes_dir, fs::file_time_type now) {
  std::error_code ec;
  fs::directory_iterator it(runtimes_dir, ec);
  if (ec) return;
  const auto cutoff = now - std::chrono::seconds(3600);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    if (!entry.filename().string().starts_with(kScratchPrefix)) continue;
    struct stat st {};
    // lstat judges a link by its own type and age. A link is then removed as a link, and its
    // target is left alone.
    if (::lstat(entry.c_str(), &st) != 0) continue;
    // Compare in the file clock's own terms: a future time never qualifies.
    const auto mtime = fs::file_time_type::clock::from_sys(std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime >= cutoff) continue;
    std::error_code rm;
    if (S_ISDIR(st.st_mode)) {
      fs::remove_all(entry, rm);
    } else {
      fs::remove(entry, rm);
    }
  }
}

// Returns an empty code on success, so a true result means failure wherever the rename function is
// tested.
std::error_code plain_rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

// Moves the packages out to scratch, the old runtime out to scratch, the new one in, and the
// packages back. The packages go first because they lie inside the runtime folder and would
// otherwise leave with it. Each failure undoes the earlier moves in reverse; whatever cannot be
// put back is rescued at the end. Renaming is passed in, so a caller can supply its own.
SwapOutcome swap_node_runtime(const fs::path& runtimes_dir, const fs::path& scratch,
                              const fs::path& release_root, const RenameFn& rename) {
  const fs::path dest = runtimes_dir / "node";
  const fs::path pkgs = dest / "packages";
  const fs::path save = scratch / "packages-save";
  const fs::path old = scratch / "old-node";

  SwapOutcome outcome;
  bool saved = false;
  if (exists_no_follow(pkgs)) {
    if (auto ec = rename(pkgs, save)) {
      // Nothing has been moved yet, so there is nothing to undo.
      outcome.result =
          std::unexpected(fmt::format("could not set aside the installed npm packages: {}", ec.message()));
      return outcome;
    }
    saved = true;
  }

  std::string error;
  bool placed = false;
  if (exists_no_follow(dest)) {
    if (auto ec = rename(dest, old)) {
      if (saved) rename(save, pkgs);
      error = fmt::format("could not replace the old Node.js runtime: {}", ec.message());
    } else if (auto ec2 = rename(release_root, dest)) {
      // The old runtime must return first: the packages' place is inside it.
      rename(old, dest);
      if (saved) rename(save, pkgs);
      error = fmt::format("could not move Node.js into place: {}", ec2.message());
    } else {
      placed = true;
    }
  } else if (auto ec = rename(release_root, dest)) {
    if (saved) rename(save, pkgs);
    error = fmt::format("could not move Node.js into place: {}", ec.message());
  } else {
    placed = true;
  }

  if (placed && saved) {
    // The new runtime stays in place here, but the swap is still reported as failed because the
    // packages are missing from it.
    if (auto ec = rename(save, pkgs))
      error = fmt::format("could not put the installed npm packages back: {}", ec.message());
  }
  if (error.empty()) return outcome;

  // Whatever of the user's packages is still in the scratch folder must outlive it,
  // and so must the old runtime when nothing could be put in its place.
  const bool has_save = exists_no_follow(save);
  const bool needs_old = !placed && exists_no_follow(old);
  if (has_save || needs_old) {
    // Lies beside the scratch folder, so removing that folder does not touch it.
    const fs::path recovery = runtimes_dir / ("packages-recovered-" + random::alnum(6));
    std::error_code ec;
    // create_directory returns false for a folder that already exists, so an earlier recovery
    // folder is never reused.
    const bool made = fs::create_directory(recovery, ec) && !ec;
    if (has_save) {
      const bool moved = made && !rename(save, recovery / "packages-save");
      // If the move fails, the packages are still in scratch, so the scratch folder has to stay;
      // the message then names that place.
      outcome.keep_scratch = outcome.keep_scratch || !moved;
      error +=
          fmt::format("; the installed npm packages were kept in {}", (moved ? recovery : save).string());
    }
    // A kept scratch folder holds the old runtime anyway.
    if (made && exists_no_follow(old) && (needs_old || !outcome.keep_scratch)) {
      const bool moved = !rename(old, recovery / "old-node");
      if (needs_old) {
        outcome.keep_scratch = outcome.keep_scratch || !moved;
        error += fmt::format("; the old Node.js runtime was kept in {}",
                             (moved ? recovery / "old-node" : old).string());
      }
    } else if (needs_old) {
      outcome.keep_scratch = true;
      error += fmt::format("; the old Node.js runtime was kept in {}", old.string());
    }
    // A recovery folder that received nothing is removed again.
    if (made && fs::is_empty(recovery, ec)) fs::remove(recovery, ec);
  }
  outcome.result = std::unexpected(std::move(error));
  return outcome;
}

std::expected<NodeRuntime, std::string> ensure_runtime(const fs::path& root,
                                                       const std::optional<std::string>& min_version,
                                                       bool offline, std::string_view node_dist_base) {
  using std::unexpected;
  if (auto found = npm_install::sandbox_node(root, min_version)) return *found;
  if (auto found = shell_path::find_node_binary(min_version)) return *found;
  // Tested after both local searches, so offline mode still works with a runtime that is already
  // there.
  if (offline) return unexpected(std::string("no network connection (offline mode)"));

  // Held in a local variable while the download and the swap run, so that two threads do not
  // provision at once.
  auto lock = npm_install::lock_provisioning();
  // Another thread may have finished the same provisioning while this one waited.
  if (auto found = npm_install::sandbox_node(root, min_version)) return *found;

  auto platform = node_platform();
  if (!platform) return unexpected(platform.error());

  // Trailing slashes are cut so that a base ending in "/dist/" gives "/dist/index.json" and not a
  // doubled slash.
  std::string base(node_dist_base);
  while (!base.empty() && base.back() == '/') base.pop_back();

  auto index_body = fetch(base + "/index.json", std::chrono::seconds(30));
  if (!index_body)
    return unexpected(fmt::format("could not read the Node.js release list: {}", index_body.error()));
  if (!text::is_valid_utf8(*index_body))
    return unexpected(std::string("the Node.js release list could not be read"));
  // Parsing without exceptions: bad JSON comes back as a discarded value, which is tested next.
  auto index = nlohmann::json::parse(*index_body, nullptr, false);
  if (index.is_discarded()) return unexpected(std::string("the Node.js release list is not valid JSON"));
  if (!index.is_array()) return unexpected(std::string("the Node.js release list is not a list"));

  auto version = choose_node_release(index, min_version);
  if (!version) return unexpected(version.error());
  const std::string archive_name = fmt::format("node-{}-{}.tar.gz", *version, *platform);

  // The small checksum list is fetched before the archive, so a release without a build for this
  // platform is noticed before the long download.
  auto sums = fetch(fmt::format("{}/{}/SHASUMS256.txt", base, *version), std::chrono::seconds(30));
  if (!sums) return unexpected(fmt::format("could not download the checksum list: {}", sums.error()));
  if (!text::is_valid_utf8(*sums)) return unexpected(std::string("the checksum list could not be read"));
  auto expected_digest = find_checksum(*sums, archive_name);
  if (!expected_digest) return unexpected(fmt::format("the checksum list has no entry for {}", archive_name));

  auto archive = fetch(fmt::format("{}/{}/{}", base, *version, archive_name), std::chrono::seconds(300));
  if (!archive) return unexpected(fmt::format("could not download {}: {}", archive_name, archive.error()));
  // Computed from the bytes in memory, before anything is written or unpacked. A mismatch ends
  // here with the old runtime untouched.
  const std::string actual_digest = sha256_hex(*archive);
  if (!text::ascii_iequals(actual_digest, *expected_digest)) {
    return unexpected(fmt::format("{} failed its checksum check: checksum mismatch (expected {}, got {})",
                                  archive_name, *expected_digest, actual_digest));
  }

  const fs::path runtimes = paths::runtimes_dir(root);
  std::error_code ec;
  fs::create_directories(runtimes, ec);
  if (ec) return unexpected(fmt::format("could not create the sandbox runtimes directory: {}", ec.message()));

  remove_stale_scratch(runtimes, fs::file_time_type::clock::now());

  ScratchGuard scratch;
  // Scratch sits in the runtimes directory so that the later moves can be plain renames, which do
  // not work across filesystems.
  const fs::path scratch_dir = runtimes / (std::string(kScratchPrefix) + random::alnum(6));
  if (!fs::create_directory(scratch_dir, ec) || ec) {
    return unexpected(fmt::format("could not create a temporary directory in the sandbox: {}",
                                  ec ? ec.message() : std::string("it already exists")));
  }
  // Set only once this run has created the folder. If it existed already, the return above leaves
  // it alone.
  scratch.dir = scratch_dir;

  const fs::path archive_path = scratch_dir / archive_name;
  {
    std::FILE* f = std::fopen(archive_path.c_str(), "wb");
    const bool ok = f != nullptr && std::fwrite(archive->data(), 1, archive->size(), f) == archive->size();
    const int saved_errno = errno;
    // fclose writes out buffered data, so its failure means the file may be incomplete. It is
    // called even when fwrite fell short, to release the handle.
    const bool closed = f != nullptr && std::fclose(f) == 0;
    if (!ok || !closed) {
      return unexpected(fmt::format("could not write the downloaded {}: {}", archive_name,
                                    std::error_code(saved_errno, std::generic_category()).message()));
    }
  }
  // The archive is on disk now; its memory is given back before the unpacking starts.
  archive->clear();
  archive->shrink_to_fit();

  const fs::path extract = scratch_dir / "extract";
  fs::create_directory(extract, ec);
  if (ec) return unexpected(fmt::format("could not create a temporary unpack directory: {}", ec.message()));

  auto tar = runtime::run_with_timeout(
      runtime::CommandSpec("tar").arg("-xzf").arg(archive_path.string()).arg("-C").arg(extract.string()),
      std::chrono::minutes(10));
  if (!tar) return unexpected(fmt::format("could not unpack {}: {}", archive_name, tar.error().message()));
  // tar can start and still fail. Its error text is added to the message if it wrote any.
  if (tar->exit_code != 0) {
    const std::string_view err = text::trim(tar->stderr_text);
    return unexpected(fmt::format("could not unpack {}{}", archive_name,
                                  err.empty() ? std::string{} : fmt::format(": {}", err)));
  }

  std::vector<fs::path> candidates;
  for (fs::directory_iterator it(extract, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // A link would put whatever it points to in place of the runtime.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec) &&
        it->path().filename().string().starts_with("node-"))
      candidates.push_back(it->path());
  }
  // Directory order is not defined; sorting makes the choice the same on each run if several
  // folders qualify.
  std::ranges::sort(candidates);
  std::optional<fs::path> release_root;
  for (const auto& c : candidates) {
    std::error_code file_ec;
    if (fs::is_regular_file(c / "bin" / "node", file_ec)) {
      release_root = c;
      break;
    }
  }
  if (!release_root) return unexpected(fmt::format("{} did not contain a node directory", archive_name));

  // Starting the binary shows that it runs on this machine while the old runtime is still in
  // place. The version it reports, not the one in the index, is checked and returned.
  auto reported = npm_install::node_version(*release_root / "bin" / "node");
  if (!reported) return unexpected(std::string("the downloaded Node.js could not be started"));
  if (!npm_install::version_at_least(*reported, min_version)) {
    return unexpected(
        fmt::format("the downloaded Node.js reported {}, which is older than required", *reported));
  }

  const fs::path dest = paths::node_runtime_dir(root);
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return unexpected(fmt::format("could not create the sandbox runtime directory: {}", ec.message()));

  SwapOutcome swapped = swap_node_runtime(runtimes, scratch_dir, *release_root, &plain_rename);
  // Handed to the guard before the result is tested, because the failure return below runs its
  // destructor.
  scratch.keep = swapped.keep_scratch;
  if (!swapped.result) return unexpected(swapped.result.error());
  // The path names the final place; the unpacked folder has been moved and no longer exists under
  // its old name.
  return NodeRuntime{dest / "bin" / "node", *reported, npm_install::NodeSource::Sandbox};
}

}  // namespace tv4::blueprint
