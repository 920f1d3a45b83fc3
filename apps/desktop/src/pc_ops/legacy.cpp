#include "pc_ops/legacy.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "blueprint/snapshot.hpp"
#include "blueprints/install.hpp"
#include "config_editor/atomic_write.hpp"
#include "config_editor/json_patch.hpp"
#include "i18n/lang.hpp"
#include "i18n/text.hpp"
#include "importers/dead_proxy.hpp"
#include "importers/provider_settings.hpp"
#include "json/reader.hpp"
#include "own_endpoint/tool_env.hpp"
#include "relay_doctor/dead_proxy_probe.hpp"
#include "relay_doctor/doctor_scan.hpp"
#include "sqlite/sqlite.hpp"

namespace tv4::pc_ops {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> kCcSwitchLocations = {".cc-switch/cc-switch.db",
                                                                "cc-switch/cc-switch.db"};
constexpr std::array<std::string_view, 2> kMagpieLocations = {".magpie/providers.json",
                                                              "magpie/providers.json"};
constexpr std::string_view kCcSwitchQuery =
    "SELECT CAST(id AS TEXT), COALESCE(app_type, 'unknown'), COALESCE(name, ''), COALESCE(settings_config, "
    "'{}')\n"
    "             FROM providers";
constexpr std::array<std::string_view, 2> kSchemes = {"http://", "https://"};
constexpr std::array<std::string_view, 3> kLoopbackHosts = {"127.0.0.1", "localhost", "[::1]"};
constexpr std::string_view kAppId = "legacy-migration";

bool names_regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_present(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A private directory of our own in the system temporary directory, removed
// with everything in it when the scope ends, whatever way it ends.
class PrivateTempDir {
 public:
  static std::optional<PrivateTempDir> make() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::nullopt;
    std::string tmpl = (base / "tv4-legacy-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;  // mode 0700
    return PrivateTempDir(fs::path(tmpl));
  }
  PrivateTempDir(PrivateTempDir&& o) noexcept : path_(std::exchange(o.path_, fs::path())) {}
  PrivateTempDir& operator=(PrivateTempDir&&) = delete;
  ~PrivateTempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateTempDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// Copies the bytes of a regular file into a new 0600 file; false on any
// failure. Opened without waiting, so a FIFO in its place cannot hang the scan.
bool copy_private(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  return ok;
}

std::optional<std::vector<std::array<std::string, 4>>> query_copy(const fs::path& db, bool with_wal) {
  const int flags = (with_wal ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
  auto conn = sqlite::Connection::open(db.string(), flags);
  if (!conn) return std::nullopt;
  if (with_wal && !conn->exec("PRAGMA query_only = ON")) return std::nullopt;
  auto stmt = conn->prepare(kCcSwitchQuery);
  if (!stmt) return std::nullopt;
  std::vector<std::array<std::string, 4>> rows;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::nullopt;
    if (!*more) break;
    std::array<std::string, 4> row;
    for (int c = 0; c < 4; ++c) row[static_cast<std::size_t>(c)] = stmt->column_text(c).value_or("");
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rows of one CC Switch database, read from a private copy of it and its
// companions; the user's own files are only ever read.
std::optional<std::vector<std::array<std::string, 4>>> read_cc_switch(const fs::path& db) {
  auto dir = PrivateTempDir::make();
  if (!dir) return std::nullopt;
  std::string name = db.filename().string();
  if (name.empty()) name = "cc-switch.db";
  const fs::path copy = dir->path() / name;
  if (!copy_private(db, copy)) return std::nullopt;
  bool wal = false;
  for (const std::string_view suffix : {"-wal", "-shm"}) {
    const fs::path companion = db.string() + std::string(suffix);
    if (!path_present(companion)) continue;
    if (!copy_private(companion, copy.string() + std::string(suffix))) return std::nullopt;
    if (suffix == "-wal") wal = true;
  }
  return query_copy(copy, wal);
}

std::optional<std::string> string_member(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

void read_magpie(const fs::path& file, std::vector<ImportedProvider>& out) {
  // Through the same capped reader as every other foreign file.
  const auto text = own_endpoint::read_small_text(file);
  if (!text) return;
  auto root = json::parse_jsonc(*text);
  if (!root) return;
  struct Entry {
    std::optional<std::string> key;
    const json::Value* value;
  };
  std::vector<Entry> entries;
  auto add_items = [&](const json::Value& arr) {
    for (const auto& item : arr.items()) entries.push_back({std::nullopt, &item});
  };
  auto add_members = [&](const json::Value& obj) {
    for (const auto& m : obj.members()) entries.push_back({m.name, &m.value});
  };
  if (root->is_array()) {
    add_items(*root);
  } else if (root->is_object()) {
    if (const json::Value* providers = root->find("providers")) {
      if (providers->is_array()) add_items(*providers);
      if (providers->is_object()) add_members(*providers);
    } else {
      add_members(*root);
    }
  }
  for (std::size_t n = 0; n < entries.size(); ++n) {
    const json::Value& v = *entries[n].value;
    if (!v.is_object()) continue;
    nlohmann::json settings = json::to_nlohmann(v);
    auto base = importers::find_base_url(settings);
    if (importers::is_loopback_value(base)) continue;
    ImportedProvider p;
    p.source = "magpie";
    p.id = string_member(v, "id").value_or(entries[n].key.value_or(fmt::format("magpie-{}", n)));
    p.name = string_member(v, "name").value_or(entries[n].key.value_or(p.id));
    p.app_type = "openai";
    for (const std::string_view k : {"app_type", "protocol", "type"}) {
      if (const json::Value* t = v.find(k)) {
        if (t->is_string()) p.app_type = t->as_string();
        break;
      }
    }
    p.base_url = std::move(base);
    p.key = importers::find_provider_field(settings);
    p.settings = std::move(settings);
    out.push_back(std::move(p));
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Every run ends with fresh dead-proxy findings and a stale endpoint scan.
struct RescanOnExit {
  importers::ScanInputs inputs;
  ~RescanOnExit() {
    try {
      importers::invalidate_endpoint_scan(inputs);
      importers::scan_dead_proxies(inputs);
    } catch (...) {
      // A failed rescan leaves the old findings; the run's result stands.
    }
  }
};

}  // namespace

std::vector<ImportedProvider> find_legacy_providers(const std::vector<fs::path>& base_dirs) {
  std::vector<ImportedProvider> out;
  for (const auto& base : base_dirs) {
    for (const std::string_view loc : kCcSwitchLocations) {
      const fs::path db = base / loc;
      if (!names_regular_file(db)) continue;
      const auto rows = read_cc_switch(db);
      if (!rows) continue;
      for (const auto& row : *rows) {
        nlohmann::json settings = nlohmann::json::parse(row[3], nullptr, false);
        if (settings.is_discarded()) settings = nlohmann::json{{"raw", row[3]}};
        auto url = importers::find_base_url(settings);
        if (importers::is_loopback_value(url)) continue;
        ImportedProvider p{"cc-switch",
                           row[0],
                           row[1],
                           row[2],
                           std::move(url),
                           importers::find_provider_field(settings),
                           std::move(settings)};
        out.push_back(std::move(p));
      }
    }
    for (const std::string_view loc : kMagpieLocations) {
      const fs::path file = base / loc;
      if (names_regular_file(file)) read_magpie(file, out);
    }
  }
  return out;
}

std::string heal_dead_ports(std::string_view text, const std::vector<std::uint16_t>& ports,
                            std::string_view replacement) {
  std::string out(text);
  for (const std::uint16_t port : ports) {
    for (const std::string_view scheme : kSchemes) {
      for (const std::string_view host : kLoopbackHosts) {
        const std::string needle = fmt::format("{}{}:{}", scheme, host, port);
        std::string next;
        std::size_t from = 0;
        for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, from)) {
          const std::size_t end = at + needle.size();
          // ":3425" inside ":34250" is another port.
          if (end < out.size() && is_digit(out[end])) {
            next.append(out, from, end - from);
          } else {
            next.append(out, from, at - from);
            next += replacement;
          }
          from = end;
        }
        next.append(out, from, std::string::npos);
        out = std::move(next);
      }
    }
  }
  return out;
}

LegacyMigrationResult run_legacy_migration(app_state::CoreContext& core) {
  const importers::ScanInputs inputs = core.scan_inputs();
  RescanOnExit rescan{inputs};
  if (!core.snapshot_store) return std::unexpected(std::string("snapshot manager unavailable"));

  const std::vector<fs::path> bases = importers::scan_roots(inputs);
  LegacyMigrationOutcome out;
  out.imported = find_legacy_providers(bases);

  std::vector<importers::DeadProxyFinding> findings =
      importers::scan_config_files(bases, core.known_router_ports);
  const auto live = relay_doctor::listening_loopback_ports(relay_doctor::unique_finding_ports(findings));
  std::erase_if(findings, [&](importers::DeadProxyFinding& f) {
    std::erase_if(f.ports,
                  [&](std::uint16_t p) { return std::find(live.begin(), live.end(), p) != live.end(); });
    return f.ports.empty();
  });
  out.dead_ports = relay_doctor::unique_finding_ports(findings);

  const fs::path config_dir = core.sandbox_dir / "config";
  const fs::path report = config_dir / "legacy_migration.json";

  std::vector<fs::path> targets;
  for (const auto& f : findings) targets.push_back(f.path);
  targets.push_back(report);
  auto snapshot = blueprint::create_snapshot(core.snapshot_store->db_path, kAppId, targets);
  if (!snapshot)
    return std::unexpected("failed to create pre-migration snapshot: " + snapshot.error().message());
  out.snapshot_id = std::move(*snapshot);

  const std::string replacement = fmt::format("http://127.0.0.1:{}", core.gateway_port);
  for (const auto& f : findings) {
    const std::string healed = heal_dead_ports(f.content, f.ports, replacement);
    if (healed == f.content) {
      out.left_files.push_back(f.path.string());
      relay_doctor::extend_unique_ports(out.left_ports, f.ports);
      continue;
    }
    if (auto saved = config_editor::save_text(f.path, healed); !saved)
      return std::unexpected(fmt::format("failed to heal {}: {}", f.path.string(), saved.error().message()));
    out.healed_files.push_back(f.path.string());
  }

  std::error_code ec;
  fs::create_directories(config_dir, ec);
  nlohmann::json dead = nlohmann::json::array();
  for (const auto p : out.dead_ports) dead.push_back(p);
  const std::vector<config_editor::PatchEntry> entries = {
      config_editor::PatchEntry::set("/migrated", true),
      config_editor::PatchEntry::set("/snapshot_id", out.snapshot_id),
      config_editor::PatchEntry::set("/imported_providers_count", out.imported.size()),
      config_editor::PatchEntry::set("/healed_files", out.healed_files),
      config_editor::PatchEntry::set("/left_files", out.left_files),
      config_editor::PatchEntry::set("/dead_ports_found", std::move(dead)),
      config_editor::PatchEntry::set("/replacement_base", replacement),
  };
  if (auto written = config_editor::patch_json(report, entries); !written)
    return std::unexpected("failed to write legacy migration report: " + written.error().message());

  std::vector<std::string> printed = out.healed_files;
  printed.push_back(report.string());
  out.fingerprint = blueprints::config_fingerprint(out.snapshot_id, printed);
  out.summary = fmt::format(
      "Legacy scan & heal: {} dead-proxy file(s) healed, {} CC Switch / Magpie provider profile(s) found "
      "(ports "
      ":15721 / :3425)",
      out.healed_files.size(), out.imported.size());
  if (!out.left_files.empty())
    out.summary +=
        fmt::format("; {} file(s) still point at a stopped local proxy and were left unchanged: {}",
                    out.left_files.size(), join(out.left_files, ", "));
  return out;
}

void record_legacy_migration(state::DesktopState& state, const std::string& snapshot_id,
                             const std::string& fingerprint, const std::string& summary, std::size_t healed) {
  state.snapshots.insert(state.snapshots.begin(),
                         state::SnapshotRecord{snapshot_id, std::string(kAppId), summary, fingerprint,
                                               relay_doctor::utc_now_text(), false});
  if (healed > 0) state.legacy_migrated = true;
}

std::string legacy_migration_title(std::string_view lang, const LegacyMigrationResult& result) {
  if (!result)
    return std::string(i18n::pick_lang_text(lang, "CC Switch / Magpie 配置检查未完成",
                                            "CC Switch / Magpie Check Stopped",
                                            "Проверка CC Switch / Magpie прервана"));
  if (!result->healed_files.empty() && result->left_files.empty())
    return std::string(i18n::pick_lang_text(lang, "CC Switch / Magpie：死代理配置已改为经本机网关",
                                            "CC Switch / Magpie: Dead-Proxy Configs Pointed at the Gateway",
                                            "CC Switch / Magpie: настройки переключены на локальный шлюз"));
  return std::string(i18n::pick_lang_text(lang, "CC Switch / Magpie 配置已检查",
                                          "CC Switch / Magpie Profiles Checked",
                                          "CC Switch / Magpie: проверка завершена"));
}

}  // namespace tv4::pc_ops
