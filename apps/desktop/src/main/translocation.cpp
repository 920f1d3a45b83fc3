#include "main/translocation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <chrono>
#include <fstream>
#include <iterator>

#include "app/log.hpp"
#include "app/process.hpp"
#include "app/text.hpp"

namespace tv4::main {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMarker = "translocation-relaunch.marker";
constexpr const char* kUnavailable = "original bundle path unavailable";
constexpr const char* kNotUsable = "original bundle path is not usable";
constexpr const char* kNotInApplications = "original bundle is not in /Applications or ~/Applications";
constexpr const char* kNotOwned = "original bundle is not owned by this user";

struct Components {
  bool absolute = false;
  std::vector<std::string_view> parts;
};

Components split(std::string_view path) {
  Components c;
  c.absolute = path.starts_with('/');
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    if (end > i) c.parts.push_back(path.substr(i, end - i));
    i = end + 1;
  }
  return c;
}

bool starts_with_components(const Components& path, const Components& prefix) {
  if (path.absolute != prefix.absolute || prefix.parts.size() > path.parts.size()) return false;
  for (std::size_t i = 0; i < prefix.parts.size(); ++i) {
    if (path.parts[i] != prefix.parts[i]) return false;
  }
  return true;
}

bool has_app_extension(std::string_view path) {
  const auto c = split(path);
  if (c.parts.empty()) return false;
  const std::string_view name = c.parts.back();
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "app";
}

class SystemPlatform final : public TranslocationPlatform {
 public:
  std::optional<fs::path> executable_path() const override { return app::current_executable(); }
  std::optional<std::string> original_bundle_path(const fs::path&) const override { return std::nullopt; }
  fs::path xattr_program() const override { return "/usr/bin/xattr"; }
  fs::path open_program() const override { return "/usr/bin/open"; }
  std::string home() const override { return app::env_utf8("HOME").value_or(""); }
  uid_t real_uid() const override { return ::getuid(); }
  std::uint64_t now_seconds() const override {
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
  }
};

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

const TranslocationPlatform& system_translocation_platform() {
  static const SystemPlatform platform;
  return platform;
}

bool is_translocated_path(std::string_view path) {
  for (const auto part : split(path).parts) {
    if (part == "AppTranslocation") return true;
  }
  return false;
}

std::string data_volume_form(std::string_view path) {
  const Components c = split(path);
  if (c.absolute && c.parts.size() > 3 && c.parts[0] == "System" && c.parts[1] == "Volumes" &&
      c.parts[2] == "Data") {
    const auto rest = static_cast<std::size_t>(c.parts[3].data() - path.data());
    return "/" + std::string(path.substr(rest));
  }
  return std::string(path);
}

bool marker_is_recent(std::string_view marker_text, std::uint64_t now) {
  std::string_view t = app::trim(marker_text);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty()) return false;
  // Leading zeros do not count towards the length limit.
  while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
  if (t.size() > 20) return false;
  unsigned __int128 value = 0;
  for (const char c : t) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > UINT64_MAX) return false;
  const __int128 T = static_cast<__int128>(value), n = static_cast<__int128>(now);
  return n - 60 < T && T <= n + 60;
}

std::optional<std::string> translocation_real_path(const fs::path& executable,
                                                   const TranslocationPlatform& platform) {
  const fs::path macos = executable.parent_path();
  const fs::path contents = macos.parent_path();
  const fs::path bundle = contents.parent_path();
  if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app")
    return std::nullopt;
  return platform.original_bundle_path(bundle);
}

TranslocationDecision decide_translocation(const TranslocationFacts& f) {
  using Kind = TranslocationDecision::Kind;
  if (f.marker_recent) return {.kind = Kind::StillTranslocated};
  if (!f.real_path) return {.kind = Kind::Refused, .reason = kUnavailable};
  const std::string& r = *f.real_path;
  if (r.empty() || !r.starts_with('/') || is_translocated_path(r))
    return {.kind = Kind::Refused, .reason = kNotUsable};
  const Components rc = split(r);
  for (const auto part : rc.parts) {
    if (part == "." || part == "..") return {.kind = Kind::Refused, .reason = kNotUsable};
  }
  if (!has_app_extension(r)) return {.kind = Kind::Refused, .reason = kNotUsable};
  const std::string user_apps = data_volume_form((fs::path(f.home) / "Applications").string());
  if (!starts_with_components(rc, split("/Applications")) && !starts_with_components(rc, split(user_apps)))
    return {.kind = Kind::Refused, .reason = kNotInApplications};
  if (!f.metadata_ok || f.owner != f.real_uid) return {.kind = Kind::Refused, .reason = kNotOwned};
  return {.kind = Kind::Relaunch, .path = r};
}

TranslocationOutcome handle_app_translocation(const fs::path& data_dir, const std::vector<std::string>& args,
                                              const TranslocationPlatform& platform) {
  const auto exe = platform.executable_path();
  if (!exe) return TranslocationOutcome::Continue;
  const fs::path marker = data_dir / kMarker;
  std::error_code ec;
  if (!is_translocated_path(exe->string())) {
    fs::remove(marker, ec);
    return TranslocationOutcome::Continue;
  }
  const std::uint64_t now = platform.now_seconds();

  TranslocationFacts facts;
  if (auto r = translocation_real_path(*exe, platform)) {
    facts.real_path = data_volume_form(*r);
    struct stat st {};
    if (::stat(facts.real_path->c_str(), &st) == 0) {
      facts.metadata_ok = true;
      facts.owner = st.st_uid;
    }
  }
  facts.home = platform.home();
  facts.real_uid = platform.real_uid();
  facts.marker_recent = marker_is_recent(read_text(marker), now);

  const TranslocationDecision decision = decide_translocation(facts);
  using Kind = TranslocationDecision::Kind;
  if (decision.kind == Kind::StillTranslocated) {
    app::log_warning("App Translocation: still translocated after relaunch; continuing");
    return TranslocationOutcome::Continue;
  }
  if (decision.kind == Kind::Refused) {
    app::log_warning(fmt::format("App Translocation: running from {} ({})", exe->string(), decision.reason));
    return TranslocationOutcome::Continue;
  }

  const std::string& p = decision.path;
  (void)app::run_and_wait(platform.xattr_program(), {"-dr", "com.apple.quarantine", p}, false);
  const auto listed = app::run_and_wait(platform.xattr_program(), {p}, true);
  if (!listed || listed->status != 0 || listed->out.find("com.apple.quarantine") != std::string::npos) {
    app::log_warning(
        fmt::format("App Translocation: quarantine still set on {}; continuing translocated", p));
    return TranslocationOutcome::Continue;
  }

  bool marker_written = false;
  fs::create_directories(data_dir, ec);
  if (!ec) {
    std::ofstream out(marker, std::ios::binary | std::ios::trunc);
    out << now;
    out.close();
    marker_written = static_cast<bool>(out);
  }
  if (!marker_written) {
    app::log_warning("App Translocation: cannot write the relaunch marker; continuing translocated");
    return TranslocationOutcome::Continue;
  }

  std::vector<std::string> open_args = {"-n", p};
  if (!args.empty()) {
    open_args.push_back("--args");
    open_args.insert(open_args.end(), args.begin(), args.end());
  }
  const auto opened = app::run_and_wait(platform.open_program(), open_args, false);
  if (opened && opened->status == 0) {
    app::log_warning(fmt::format("App Translocation: relaunched from {}", p));
    return TranslocationOutcome::Relaunched;
  }
  fs::remove(marker, ec);
  app::log_warning(fmt::format("App Translocation: open -n {} failed; continuing", p));
  return TranslocationOutcome::Continue;
}

}  // namespace tv4::main
