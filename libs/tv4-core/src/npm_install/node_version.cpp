/*
 * Asks a node executable for its version and compares versions as three numbers. node_version
 * keeps a line only when parse_version accepts it, so its result can go to version_at_least
 * without failing to parse there.
 */
#include "npm_install/node_version.hpp"
#include "text/text.hpp"

#include <charconv>
#include <chrono>

#include "runtime/process.hpp"

namespace tv4::npm_install {

namespace {

using text::trim;

std::optional<std::uint64_t> parse_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // from_chars would stop quietly at the first bad character, so the digits are checked first. An
  // empty part or one over 64 bits gives no value, which makes "1." and "1..2" invalid instead of
  // reading the gap as 0.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<VersionTriple> parse_version(std::string_view text) {
  text = trim(text);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // The suffix goes before the split at the dots: "1.2.3-beta.4" becomes "1.2.3", where the
  // suffix's own dot would otherwise start a fourth part.
  text = trim(text.substr(0, text.find_first_of("-+")));
  if (text.empty()) return std::nullopt;
  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0;; ++i) {
    if (i == 3) return std::nullopt;
    const auto dot = text.find('.');
    const auto n = parse_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    parts[i] = *n;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return VersionTriple{parts[0], parts[1], parts[2]};
}

bool version_at_least(std::string_view version, const std::optional<std::string>& min_version) {
  const auto v = parse_version(version);
  if (!v) return false;
  if (!min_version) return true;
  const auto min = parse_version(*min_version);
  // A minimum that does not parse is met by no version. "v22.16.0" meets "22", since 22.16.0 is
  // compared with 22.0.0.
  return min && *v >= *min;
}

std::optional<std::string> node_version(const std::filesystem::path& executable) {
  // The probe's limit keeps a node that hangs from stalling the search.
  auto run = runtime::run_with_timeout(runtime::CommandSpec(executable.string()).arg("--version"),
                                       std::chrono::seconds(10));
  if (!run || run->exit_code != 0) return std::nullopt;
  std::string_view rest = run->stdout_text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.empty()) continue;
    if (!parse_version(line)) return std::nullopt;
    return std::string(line);
  }
  return std::nullopt;
}

}  // namespace tv4::npm_install
