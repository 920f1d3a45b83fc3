#include "npm_install/node_version.hpp"

#include <charconv>
#include <system_error>
#include <vector>

#include "blueprint/provision_tools.hpp"
#include "paths/paths.hpp"

namespace tv4::npm_install {

namespace {

std::string_view trim(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_number(std::string_view piece) {
  if (piece.empty()) return std::nullopt;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc{} || ptr != piece.data() + piece.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string_view node_source_name(NodeRuntime::Source source) {
  return source == NodeRuntime::Source::Sandbox ? "sandbox" : "system";
}

std::optional<VersionTriple> parse_version(std::string_view text) {
  text = trim(text);
  if (text.starts_with('v') || text.starts_with('V')) text.remove_prefix(1);
  if (auto cut = text.find_first_of("-+"); cut != std::string_view::npos) text = text.substr(0, cut);
  text = trim(text);
  if (text.empty()) return std::nullopt;

  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (pieces.size() > 3) return std::nullopt;
  VersionTriple v;
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto n = parse_number(pieces[i]);
    if (!n) return std::nullopt;
    *fields[i] = *n;
  }
  return v;
}

bool version_at_least(std::string_view version, const std::optional<std::string>& min_version) {
  auto v = parse_version(version);
  if (!v) return false;
  if (!min_version) return true;
  auto min = parse_version(*min_version);
  return min && *v >= *min;
}

std::optional<std::string> node_version(const std::filesystem::path& executable) {
  auto run = blueprint::detail::run_tool({executable.string(), "--version"}, std::chrono::seconds(10));
  if (!run || run->exit_code != 0) return std::nullopt;
  std::string_view rest(run->out);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, nl));
    if (!line.empty()) {
      if (parse_version(line)) return std::string(line);
      return std::nullopt;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

std::optional<NodeRuntime> sandbox_node(const std::filesystem::path& root,
                                        const std::optional<std::string>& min_version) {
  const auto exe = paths::node_runtime_dir(root) / "bin" / "node";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(exe, ec)) return std::nullopt;
  auto version = node_version(exe);
  if (!version || !version_at_least(*version, min_version)) return std::nullopt;
  return NodeRuntime{exe, *version, NodeRuntime::Source::Sandbox};
}

}  // namespace tv4::npm_install
