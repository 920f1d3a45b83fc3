#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv4::state {

struct ApiEndpoints {
  std::string universal_v1;
  std::string anthropic_base;
  std::string openai_responses_base;
  bool operator==(const ApiEndpoints&) const = default;
};

struct RelayProfile {
  std::string id;
  std::string name;
  std::string docs_url;
  std::string support_url;
  bool operator==(const RelayProfile&) const = default;
};

struct RelayInfo {
  std::string host;
  std::string anthropic_base;
  std::string openai_base;
  std::optional<RelayProfile> profile;
  bool operator==(const RelayInfo&) const = default;
};

struct DetectedHostTool {
  std::string app_id;
  bool detected = false;
  std::string routing_mode;
  std::optional<std::string> binary_path;
  std::optional<std::string> config_path;
  bool operator==(const DetectedHostTool&) const = default;
};

struct InstalledAppRecord {
  bool installed = false;
  bool phase1_done = false;
  bool api_bound = false;
  std::string api_source;
  std::optional<std::string> last_snapshot_id;
  bool operator==(const InstalledAppRecord&) const = default;
};

struct SnapshotRecord {
  std::string snapshot_id;
  std::string target;
  std::string summary;
  std::string sha256;
  std::string created_at;
  bool restored = false;
  bool operator==(const SnapshotRecord&) const = default;
};

struct DoctorCheck {
  std::string id;
  std::string title_zh;
  std::string title_en;
  std::string title_ru;
  std::string status;
  std::string detail_zh;
  std::string detail_en;
  std::string detail_ru;
  DoctorCheck clone() const { return *this; }
  bool operator==(const DoctorCheck&) const = default;
};

// The application's one persisted record (desktop_state.json). Maps are
// ordered by key; snapshots are newest first.
struct DesktopState {
  ApiEndpoints api_endpoints;
  std::optional<std::string> masked_api_key;
  std::optional<std::string> full_api_key;
  std::optional<std::string> byok_endpoint;
  bool byok_configured = false;
  std::optional<std::string> byok_anthropic_base;
  std::optional<std::string> byok_openai_base;
  bool partner_mode = false;
  std::optional<RelayInfo> relay;
  // Only ever set by the endpoint scan in this process; never read from a file.
  std::optional<std::vector<std::string>> own_endpoint_tools;
  bool byok_needs_reentry = false;
  bool legacy_migrated = false;
  std::optional<std::string> account_email;
  std::optional<std::string> account_name;
  bool telemetry_enabled = true;
  bool agent_tools_read = true;
  bool agent_tools_change = true;
  bool agent_tools_command = false;
  bool agent_tools_notice_seen = false;
  bool first_run_done = false;
  std::optional<std::string> declared_relay;
  std::vector<std::string> detected_runtimes;
  std::map<std::string, DetectedHostTool> detected_host_tools;
  std::map<std::string, InstalledAppRecord> installed_apps;
  std::map<std::string, std::string> enabled_presets;
  std::vector<SnapshotRecord> snapshots;
  std::vector<DoctorCheck> doctor_checks;

  bool operator==(const DesktopState&) const = default;

  // The strict reader: nothing when the document is rejected.
  static std::optional<DesktopState> deserialize(std::string_view text);

  // The file form: two-space indentation, declaration order, no final newline.
  std::string serialize_pretty() const;
  // The form of API replies: the same content without white space.
  std::string serialize_compact() const;
  // The compact form with full_api_key written as null, for events and for
  // replies to requests that failed the local-request check.
  std::string serialize_compact_without_key() const;
  // The record as a generic value (object keys in ascending byte order).
  nlohmann::json to_value() const;
  DesktopState clone() const { return *this; }
};

// Per-member writers: each puts one key and its value into the object being
// written, in the form both writers use.
using JsonObject = nlohmann::ordered_json;
void write_relay_field(JsonObject& obj, const std::optional<RelayInfo>& value);
// Writes nothing when the list is not set.
void write_own_endpoint_tools_field(JsonObject& obj, const std::optional<std::vector<std::string>>& value);
void write_installed_apps_field(JsonObject& obj, const std::map<std::string, InstalledAppRecord>& value);

// All members of the record, in declaration order, into an object being
// written (replies that add members of their own write those first).
void write_state_members(JsonObject& obj, const DesktopState& state);

}  // namespace tv4::state
