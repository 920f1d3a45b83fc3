#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/error.hpp"
#include "runtime/process.hpp"

namespace tv4::npm_install {

using ProgressSink = std::function<void(const std::string& line)>;

// npm exited with a status other than 0.
struct NpmExited {
  std::int32_t exit_code = 0;  // -1 when a signal ended it
  std::string error_text;      // the tail of its standard error (see npm_error_text)
};

// The install was refused before npm ran.
struct NotStarted {
  std::string reason;
};

using InstallFailure = std::variant<runtime::RuntimeError, NpmExited, NotStarted>;

struct InstallRequest {
  std::filesystem::path sandbox_root;
  std::filesystem::path prefix;  // runtimes/node/packages
  std::string package;           // the catalogue's package name
  std::string pkg_spec;          // what npm installs: the package, or package@version
  bool global = false;
  std::string registry;  // the region's npm registry
  runtime::RunLimits limits;
  std::optional<std::filesystem::path> npm_cache_dir;
};

inline constexpr std::string_view kEarlierInstallNotUndone =
    "an earlier install could not be fully undone yet (a file may be in use); close the programs that use it "
    "and try again";

// Installs one package into the prefix inside a transaction: whatever npm
// replaces is set aside first and put back when npm fails, is stopped, or the
// application dies (then at the start of the next install). Holds the
// provisioning lock for the whole call.
std::expected<runtime::RunOutput, InstallFailure> install_package(const InstallRequest& request,
                                                                  const ProgressSink& progress);

// npm's standard error for a failure message: "npm http " lines dropped, the
// last 30 of the rest, with "… (N earlier lines)" in front when some were cut.
std::string npm_error_text(std::string_view stderr_text);

// Whether a registry answer is the public npm registry's root (trailing
// slashes and ASCII case ignored).
bool is_public_registry(std::string_view answer);

}  // namespace tv4::npm_install
