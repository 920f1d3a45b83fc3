/*
 * Writes a small shell script into the sandbox's shims folder that starts a command of an
 * installed npm package. The target is taken from the package's own package.json after checks that
 * it lies inside the package, or else from node_modules/.bin. Its extension or first line then
 * decides whether the script starts it through Node or directly. Problems are reported as a note
 * in the outcome rather than as an error; a note beside a written path means the fallback was
 * used.
 */
#include "blueprint/shim.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <expected>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fsio/fs.hpp"
#include "npm_install/sandbox_node.hpp"
#include "runtime/error.hpp"
#include "runtime/shim_name.hpp"
#include "shell_path/shell_path.hpp"
#include "text/utf8.hpp"

namespace tv4::blueprint {

namespace fs = std::filesystem;

namespace {

std::string lossy(const fs::path& p) { return text::decode_utf8_lossy(p.native()); }

std::optional<std::string> read_whole(const fs::path& p, std::string* error) {
  auto text = fsio::read_all(p);
  if (!text) {
    if (error) *error = std::strerror(text.error().code);
    return std::nullopt;
  }
  return std::move(*text);
}

// The package's own command for the shim, or the text of why it cannot be used.
std::expected<fs::path, std::string> package_command(const fs::path& pkg_dir, std::string_view shim_name) {
  // Every failure here is returned as text, which the caller quotes in its note when it falls back
  // to .bin.
  const fs::path manifest = pkg_dir / "package.json";
  const std::string shown = lossy(manifest);
  std::string why;
  auto text = read_whole(manifest, &why);
  if (!text) return std::unexpected(fmt::format("{} could not be read: {}", shown, why));
  nlohmann::json pkg;
  try {
    pkg = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("{} is not valid JSON: {}", shown, e.what()));
  }
  const std::string not_a_name = fmt::format("the 'bin' entry in {} is not a file name", shown);
  if (!pkg.is_object() || !pkg.contains("bin"))
    return std::unexpected(fmt::format("{} has no 'bin' entry", shown));
  const nlohmann::json& bin = pkg["bin"];
  const nlohmann::json* chosen = nullptr;
  // A string is used whatever the shim is called. In an object the shim's name is looked up first,
  // and a sole entry is accepted under another name: {"a": "x.js"} gives x.js for shim "b", while
  // two entries without "b" are an error.
  if (bin.is_string()) {
    chosen = &bin;
  } else if (bin.is_object()) {
    if (auto it = bin.find(std::string(shim_name)); it != bin.end()) {
      chosen = &*it;
    } else if (bin.size() == 1) {
      chosen = &bin.begin().value();
    } else {
      return std::unexpected(fmt::format("{} has no 'bin' entry for '{}'", shown, shim_name));
    }
  }
  // A 'bin' of another type, such as an array, leaves chosen null and ends here.
  if (chosen == nullptr || !chosen->is_string()) return std::unexpected(not_a_name);

  const std::string rel_text = chosen->get<std::string>();
  const fs::path rel(rel_text);
  const fs::path leaf = rel.filename();
  // Refuses texts that name a folder: "lib/" has an empty last part, and "lib/.." ends in "..".
  if (rel_text.empty() || leaf.empty() || leaf == "." || leaf == "..") return std::unexpected(not_a_name);
  const std::string outside =
      fmt::format("the 'bin' entry '{}' in {} points outside the package folder", rel_text, shown);
  if (rel.is_absolute() || rel.has_root_path()) return std::unexpected(outside);
  // Counts how deep the path is after each part, so climbing out is refused even if it comes back
  // in. "a/../../b" goes 1, 0, -1 and fails; "./bin/cli.js" goes 1, 2 and passes.
  int depth = 0;
  for (const auto& part : rel) {
    if (part == ".") continue;
    depth += part == ".." ? -1 : 1;
    if (depth < 0) return std::unexpected(outside);
  }
  std::error_code ec;
  // Symbolic links can still lead elsewhere, so both paths are resolved before they are compared.
  // This needs the target to exist.
  const fs::path base = fs::canonical(pkg_dir, ec);
  if (ec) return std::unexpected(fmt::format("{} could not be read: {}", lossy(pkg_dir), ec.message()));
  const fs::path target = fs::canonical(pkg_dir / rel, ec);
  if (ec) return std::unexpected(fmt::format("{} could not be read: {}", lossy(pkg_dir / rel), ec.message()));
  // Compares whole path parts: base /p/foo does not match /p/foobar/x, as a plain text prefix
  // would. The target is inside when every part of the base was matched.
  const auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  if (b != base.end()) return std::unexpected(outside);
  if (!fs::is_regular_file(target, ec))
    return std::unexpected(fmt::format("{} is not a file", lossy(target)));
  return target;
}

// An unreadable file counts as no Node script and is started directly. The "#!" line is consulted
// just when the extension does not settle it.
bool is_node_script(const fs::path& target) {
  std::string ext = target.extension().string();
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (ext == ".js" || ext == ".mjs" || ext == ".cjs") return true;
  auto text = read_whole(target, nullptr);
  if (!text) return false;
  std::string_view line(*text);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return text::is_valid_utf8(line) && line.starts_with("#!") && line.find("node") != std::string_view::npos;
}

}  // namespace

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it closes
// the string, adds a double-quoted quote and reopens. "it's" becomes 'it'"'"'s'.
std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

ShimOutcome write_command_shim(const fs::path& root, const fs::path& packages_dir, std::string_view package,
                               std::string_view shim_name) {
  ShimOutcome out;
  auto no_shim = [&](const std::string& reason) {
    out.note = fmt::format("no command shim was written for '{}': {}", shim_name, reason);
    return out;
  };
  // The name is checked before it becomes part of any path below.
  if (auto valid = runtime::validate_shim_name(shim_name); !valid) return no_shim(valid.error().message());

  // No minimum version is asked for; the sandbox's Node.js is preferred over one from the system.
  std::optional<npm_install::NodeRuntime> node = npm_install::sandbox_node(root, std::nullopt);
  if (!node) node = shell_path::find_node_binary(std::nullopt);
  const bool sandbox = node && node->source == npm_install::NodeSource::Sandbox;
  const fs::path node_path = node ? node->path : fs::path("node");

  const fs::path pkg_dir = packages_dir / "node_modules" / package;
  std::optional<std::string> fallback_note;
  fs::path target;
  if (auto own = package_command(pkg_dir, shim_name)) {
    target = *own;
  } else {
    const fs::path fallback = packages_dir / "node_modules" / ".bin" / shim_name;
    std::error_code ec;
    if (!fs::is_regular_file(fallback, ec)) return no_shim(fmt::format("{} is missing", lossy(fallback)));
    target = fallback;
    fallback_note = fmt::format(
        "command shim for '{}' starts {} because the package's own command could not be read ({})", shim_name,
        lossy(fallback), own.error());
  }

  std::string script = "#!/bin/sh\n";
  // The sandbox folder goes at the end of PATH, so commands the caller already has keep
  // precedence.
  if (sandbox)
    script +=
        fmt::format("PATH=\"$PATH\":{}\n", shell_single_quote(lossy(root / "runtimes" / "node" / "bin")));
  if (is_node_script(target)) {
    // The script tests the recorded Node.js each time it runs and turns to "node" on PATH if that
    // file is gone. exec hands the process over, so the exit status is the command's own, and "$@"
    // keeps arguments with spaces whole.
    script += fmt::format("NODE={}\n[ -x \"$NODE\" ] || NODE=node\nexec \"$NODE\" {} \"$@\"\n",
                          shell_single_quote(lossy(node_path)), shell_single_quote(lossy(target)));
  } else {
    script += fmt::format("exec {} \"$@\"\n", shell_single_quote(lossy(target)));
  }

  const fs::path shims = root / "shims";
  const fs::path shim = shims / shim_name;
  auto io_note = [&](int err, const fs::path& p) {
    out.note = fmt::format("no command shim was written for '{}': {}", shim_name,
                           runtime::RuntimeError::io(fsio::IoError::from_errno(err, lossy(p))).message());
    return out;
  };
  std::error_code ec;
  fs::create_directories(shims, ec);
  if (ec) return io_note(ec.value(), shims);
  {
    std::ofstream f(shim, std::ios::binary | std::ios::trunc);
    if (!f) return io_note(errno, shim);
    f << script;
    f.close();
    if (!f) return io_note(errno ? errno : EIO, shim);
  }
  // A new file from ofstream is not executable, so the mode is set once the content is complete.
  if (::chmod(shim.c_str(), 0755) != 0) return io_note(errno, shim);
  out.written = shim;
  out.note = fallback_note;
  return out;
}

}  // namespace tv4::blueprint
