/*
 * Finds a usable Node.js in the sandbox by running the file there and comparing its version with
 * the minimum, and hands out the lock that provisioning and installs share.
 */
#include "npm_install/sandbox_node.hpp"

#include <system_error>

#include "paths/paths.hpp"

namespace tv4::npm_install {

std::unique_lock<std::mutex> lock_provisioning() {
  // One mutex for all callers, held as long as the returned object lives; a thread that already
  // holds it must not call again.
  static std::mutex m;
  return std::unique_lock<std::mutex>(m);
}

std::string_view node_source_name(NodeSource source) {
  return source == NodeSource::Sandbox ? "sandbox" : "system";
}

std::optional<NodeRuntime> sandbox_node(const std::filesystem::path& root,
                                        const std::optional<std::string>& min_version) {
  const auto exe = paths::node_runtime_dir(root) / "bin" / "node";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(exe, ec)) return std::nullopt;
  auto version = node_version(exe);
  if (!version || !version_at_least(*version, min_version)) return std::nullopt;
  return NodeRuntime{exe, *version, NodeSource::Sandbox};
}

}  // namespace tv4::npm_install
