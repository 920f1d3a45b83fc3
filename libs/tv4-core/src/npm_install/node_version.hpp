#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tv4::npm_install {

// A usable Node.js.
struct NodeRuntime {
  enum class Source { System, Sandbox };

  std::filesystem::path path;  // the node executable
  std::string version;         // as the executable reported it, e.g. v22.16.0
  Source source = Source::System;

  bool operator==(const NodeRuntime&) const = default;
};

std::string_view node_source_name(NodeRuntime::Source source);  // "system" or "sandbox"

struct VersionTriple {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  auto operator<=>(const VersionTriple&) const = default;
};

// "v22", "22.1.0-rc.1" and " V1.2 " parse; "1.2.3.4", "" and "x" do not.
std::optional<VersionTriple> parse_version(std::string_view text);

// Without a minimum: whether `version` parses. With one: both parse and version >= min.
bool version_at_least(std::string_view version, const std::optional<std::string>& min_version);

// Runs "<executable> --version" and returns its first non-empty output line
// when that parses as a version.
std::optional<std::string> node_version(const std::filesystem::path& executable);

// The sandbox's runtimes/node/bin/node when it is a file, answers and is new enough.
std::optional<NodeRuntime> sandbox_node(const std::filesystem::path& sandbox_root,
                                        const std::optional<std::string>& min_version);

}  // namespace tv4::npm_install
