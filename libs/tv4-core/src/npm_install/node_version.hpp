#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tv4::npm_install {

struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  auto operator<=>(const VersionTriple&) const = default;
};

// "v22.16.0", "22", "1.2.3-beta+x": one leading v/V, pre-release and build
// parts dropped, missing minor and patch count as 0, a fourth part is invalid.
std::optional<VersionTriple> parse_version(std::string_view text);

// Without a minimum: whether the version parses at all.
bool version_at_least(std::string_view version, const std::optional<std::string>& min_version);

// "<executable> --version": its first non-empty output line, trimmed, when it
// exits with 0 and the line parses as a version.
std::optional<std::string> node_version(const std::filesystem::path& executable);

enum class NodeSource { System, Sandbox };

// A usable Node.js.
struct NodeRuntime {
  std::filesystem::path path;  // the node executable
  std::string version;         // as it reported it, e.g. v22.16.0
  NodeSource source = NodeSource::System;

  bool operator==(const NodeRuntime&) const = default;
};

}  // namespace tv4::npm_install
