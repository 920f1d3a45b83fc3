#include "importers/dead_proxy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "fsio/fs.hpp"
#include "text/utf8.hpp"

namespace tv4::importers {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kConfigFiles = {
    ".claude/settings.json",
    ".claude.json",
    ".codex/config.toml",
    ".codex/auth.json",
    ".config/opencode/opencode.json",
    "Claude/claude_desktop_config.json",
    "Claude-3p/configLibrary/tv4-gateway.json",
    "legacy/settings.json",
};

constexpr std::array<std::string_view, 4> kNeedles = {"127.0.0.1:", "localhost:", "[::1]:", "0.0.0.0:"};

std::optional<std::string> read_whole(const fs::path& path) {
  auto bytes = fsio::read_regular_file(path, kMaxScannedFileBytes);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::set<std::uint16_t> ports_in(std::string_view text, const std::vector<std::uint16_t>& wanted) {
  std::set<std::uint16_t> found;
  for (std::string_view needle : kNeedles) {
    for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos)) {
      pos += needle.size();
      // The whole run of digits must fit a u16: "127.0.0.1:157210" is not 15721.
      std::uint32_t value = 0;
      bool fits = true;
      std::size_t end = pos;
      for (; end < text.size() && text[end] >= '0' && text[end] <= '9'; ++end) {
        value = value * 10 + static_cast<std::uint32_t>(text[end] - '0');
        if (value > 65535) {
          fits = false;
          value = 65536;
        }
      }
      if (end == pos || !fits) continue;
      const auto port = static_cast<std::uint16_t>(value);
      if (std::find(wanted.begin(), wanted.end(), port) != wanted.end()) found.insert(port);
    }
  }
  return found;
}

fs::path normalized(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (n.has_relative_path() && n.filename().empty()) n = n.parent_path();
  return n;
}

std::optional<std::string> real_home() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && text::is_valid_utf8(v)) return std::string(v);
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> scan_roots(const ScanInputs& ctx) {
  std::vector<fs::path> roots = {ctx.data_dir, ctx.sandbox_dir / "home", ctx.sandbox_dir / "appdata",
                                 ctx.sandbox_dir / "localappdata"};
  if (!ctx.scan_home) return roots;
  const auto home = real_home();
  if (!home) return roots;
  std::error_code ec;
  if (!fs::exists(*home, ec)) return roots;
  const fs::path h = normalized(*home);
  for (const auto& r : roots) {
    if (normalized(r) == h) return roots;
  }
  roots.emplace_back(*home);
  return roots;
}

std::vector<DeadProxyFinding> scan_config_files(const std::vector<fs::path>& roots,
                                                const std::vector<std::uint16_t>& ports_of_interest) {
  std::vector<DeadProxyFinding> findings;
  for (const auto& root : roots) {
    for (std::string_view rel : kConfigFiles) {
      const fs::path path = root / rel;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      if (size > kMaxScannedFileBytes) {
        std::fprintf(stderr, "%s\n",
                     fmt::format("[Tolvane] dead-proxy scan: skipped {} ({} bytes, over {} MB)",
                                 path.string(), size, kMaxScannedFileBytes / (1024 * 1024))
                         .c_str());
        continue;
      }
      auto content = read_whole(path);
      if (!content) continue;
      // Invalid UTF-8 never forms an ASCII needle or digit, so the raw bytes
      // give the same ports as their decoded text.
      const auto ports = ports_in(*content, ports_of_interest);
      if (ports.empty()) continue;
      findings.push_back({path, std::vector<std::uint16_t>(ports.begin(), ports.end()), std::move(*content)});
    }
  }
  return findings;
}

std::vector<DeadProxyFinding> scan_tool_configs(const ScanInputs& ctx) {
  auto findings = scan_config_files(scan_roots(ctx), ctx.known_ports);
  for (auto& f : findings) {
    f.content.clear();
    f.content.shrink_to_fit();
  }
  return findings;
}

void scan_dead_proxies(const ScanInputs& ctx) {
  {
    std::lock_guard lock(ctx.dead_proxy->mutex);
    if (!ctx.dead_proxy->value.findings) return;
  }
  // The scan reads files: it runs without the lock.
  auto findings = scan_tool_configs(ctx);
  std::lock_guard lock(ctx.dead_proxy->mutex);
  ctx.dead_proxy->value.findings = std::move(findings);
  ctx.dead_proxy->value.last_status.reset();
}

void invalidate_endpoint_scan(const ScanInputs& ctx) {
  std::lock_guard lock(ctx.endpoint_scan->mutex);
  ++ctx.endpoint_scan->value.generation;
  ctx.endpoint_scan->value.value.reset();
  ctx.endpoint_scan->value.computed_at.reset();
}

std::uint64_t endpoint_scan_generation(const ScanInputs& ctx) {
  std::lock_guard lock(ctx.endpoint_scan->mutex);
  return ctx.endpoint_scan->value.generation;
}

bool store_endpoint_scan(const ScanInputs& ctx, std::uint64_t noted_generation,
                         std::vector<std::string> value) {
  std::lock_guard lock(ctx.endpoint_scan->mutex);
  if (ctx.endpoint_scan->value.generation != noted_generation) return false;
  ctx.endpoint_scan->value.value = std::move(value);
  ctx.endpoint_scan->value.computed_at = std::chrono::steady_clock::now();
  ctx.endpoint_scan->value.changed.notify_all();
  return true;
}

bool endpoint_scan_fresh(const EndpointScanCache& cache, std::chrono::steady_clock::time_point now) {
  if (!cache.value || !cache.computed_at) return false;
  return std::chrono::duration_cast<std::chrono::seconds>(now - *cache.computed_at) <= kEndpointScanMaxAge;
}

}  // namespace tv4::importers
