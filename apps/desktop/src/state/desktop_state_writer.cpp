/*
 * Writes a DesktopState as JSON in several forms from a single description of its members. The
 * helpers are templates over the JSON type: with ordered_json the keys come out in the order they
 * are assigned, with plain nlohmann::json they are sorted. Every whole-record form passes through
 * members, and the single-member writers share its helpers, so a partial reply and a full one
 * agree in shape.
 */
#include <nlohmann/json.hpp>

#include "state/desktop_state.hpp"

namespace tv4::state {

namespace {

// An unset text is written as null, so the key is still present. Both branches build a J, which
// gives the conditional a single type.
template <class J>
J opt_text(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}

template <class J>
J endpoints_value(const ApiEndpoints& e) {
  J o = J::object();
  o["universal_v1"] = e.universal_v1;
  o["anthropic_base"] = e.anthropic_base;
  o["openai_responses_base"] = e.openai_responses_base;
  return o;
}

// Three shapes are possible: null without a relay, an object whose profile is null, and an object
// with a nested profile.
template <class J>
J relay_value(const std::optional<RelayInfo>& r) {
  if (!r) return J(nullptr);
  J o = J::object();
  o["host"] = r->host;
  o["anthropic_base"] = r->anthropic_base;
  o["openai_base"] = r->openai_base;
  if (r->profile) {
    J p = J::object();
    p["id"] = r->profile->id;
    p["name"] = r->profile->name;
    p["docs_url"] = r->profile->docs_url;
    p["support_url"] = r->profile->support_url;
    o["profile"] = std::move(p);
  } else {
    o["profile"] = nullptr;
  }
  return o;
}

template <class J>
J strings_value(const std::vector<std::string>& v) {
  // Starting from array() makes an empty list come out as [], where a default-constructed value
  // would be null.
  J a = J::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

template <class J>
J host_tools_value(const std::map<std::string, DetectedHostTool>& m) {
  // Starting from object() makes an empty map come out as {}, which the reader needs since it
  // rejects null here.
  J o = J::object();
  for (const auto& [key, t] : m) {
    J e = J::object();
    e["app_id"] = t.app_id;
    e["detected"] = t.detected;
    e["routing_mode"] = t.routing_mode;
    e["binary_path"] = opt_text<J>(t.binary_path);
    e["config_path"] = opt_text<J>(t.config_path);
    o[key] = std::move(e);
  }
  return o;
}

template <class J>
J installed_apps_value(const std::map<std::string, InstalledAppRecord>& m) {
  J o = J::object();
  for (const auto& [key, a] : m) {
    J e = J::object();
    e["installed"] = a.installed;
    e["phase1_done"] = a.phase1_done;
    e["api_bound"] = a.api_bound;
    e["api_source"] = a.api_source;
    e["last_snapshot_id"] = opt_text<J>(a.last_snapshot_id);
    o[key] = std::move(e);
  }
  return o;
}

template <class J>
J presets_value(const std::map<std::string, std::string>& m) {
  J o = J::object();
  for (const auto& [key, v] : m) o[key] = v;
  return o;
}

// Keeps the vector's order, which carries the newest-first rule into the file.
template <class J>
J snapshots_value(const std::vector<SnapshotRecord>& v) {
  J a = J::array();
  for (const auto& s : v) {
    J e = J::object();
    e["snapshot_id"] = s.snapshot_id;
    e["target"] = s.target;
    e["summary"] = s.summary;
    e["sha256"] = s.sha256;
    e["created_at"] = s.created_at;
    e["restored"] = s.restored;
    a.push_back(std::move(e));
  }
  return a;
}

template <class J>
J doctor_checks_value(const std::vector<DoctorCheck>& v) {
  J a = J::array();
  for (const auto& c : v) {
    J e = J::object();
    e["id"] = c.id;
    e["title_zh"] = c.title_zh;
    e["title_en"] = c.title_en;
    e["title_ru"] = c.title_ru;
    e["status"] = c.status;
    e["detail_zh"] = c.detail_zh;
    e["detail_en"] = c.detail_en;
    e["detail_ru"] = c.detail_ru;
    a.push_back(std::move(e));
  }
  return a;
}

// The order of these assignments is the key order of the file and of the ordered replies. A new
// member must be added here and to the reader's name list and read calls. A key already in o is
// overwritten and, in an ordered object, keeps its place.
template <class J>
void members(J& o, const DesktopState& s, bool with_key) {
  o["api_endpoints"] = endpoints_value<J>(s.api_endpoints);
  o["masked_api_key"] = opt_text<J>(s.masked_api_key);
  // Without the key the member is null rather than missing, so the reply keeps its shape. The
  // masked key is written either way.
  o["full_api_key"] = with_key ? opt_text<J>(s.full_api_key) : J(nullptr);
  o["byok_endpoint"] = opt_text<J>(s.byok_endpoint);
  o["byok_configured"] = s.byok_configured;
  o["byok_anthropic_base"] = opt_text<J>(s.byok_anthropic_base);
  o["byok_openai_base"] = opt_text<J>(s.byok_openai_base);
  o["partner_mode"] = s.partner_mode;
  o["relay"] = relay_value<J>(s.relay);
  // The one member that can be missing: unset writes no key, while a set but empty list writes [].
  if (s.own_endpoint_tools) o["own_endpoint_tools"] = strings_value<J>(*s.own_endpoint_tools);
  o["byok_needs_reentry"] = s.byok_needs_reentry;
  o["legacy_migrated"] = s.legacy_migrated;
  o["account_email"] = opt_text<J>(s.account_email);
  o["account_name"] = opt_text<J>(s.account_name);
  o["telemetry_enabled"] = s.telemetry_enabled;
  o["agent_tools_read"] = s.agent_tools_read;
  o["agent_tools_change"] = s.agent_tools_change;
  o["agent_tools_command"] = s.agent_tools_command;
  o["agent_tools_notice_seen"] = s.agent_tools_notice_seen;
  o["first_run_done"] = s.first_run_done;
  o["declared_relay"] = opt_text<J>(s.declared_relay);
  o["detected_runtimes"] = strings_value<J>(s.detected_runtimes);
  o["detected_host_tools"] = host_tools_value<J>(s.detected_host_tools);
  o["installed_apps"] = installed_apps_value<J>(s.installed_apps);
  o["enabled_presets"] = presets_value<J>(s.enabled_presets);
  o["snapshots"] = snapshots_value<J>(s.snapshots);
  o["doctor_checks"] = doctor_checks_value<J>(s.doctor_checks);
}

std::string dump(const JsonObject& o, int indent) {
  // Invalid UTF-8 cannot come from the reader; a stray byte from elsewhere
  // becomes U+FFFD rather than making the record unsavable.
  return o.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

JsonObject ordered(const DesktopState& s, bool with_key) {
  JsonObject o = JsonObject::object();
  members(o, s, with_key);
  return o;
}

}  // namespace

// Replaces any "relay" already in obj; an unset relay is written as null, not left out.
void write_relay_field(JsonObject& obj, const std::optional<RelayInfo>& value) {
  obj["relay"] = relay_value<JsonObject>(value);
}
void write_own_endpoint_tools_field(JsonObject& obj, const std::optional<std::vector<std::string>>& value) {
  if (value) obj["own_endpoint_tools"] = strings_value<JsonObject>(*value);
}
void write_installed_apps_field(JsonObject& obj, const std::map<std::string, InstalledAppRecord>& value) {
  obj["installed_apps"] = installed_apps_value<JsonObject>(value);
}

// Includes full_api_key in clear, so a reply built from this carries the key. Use
// serialize_compact_without_key where it must not appear.
void write_state_members(JsonObject& obj, const DesktopState& state) { members(obj, state, true); }

// An indent of 2 puts members on their own lines; the -1 used by the compact forms puts everything
// on one line without spaces.
std::string DesktopState::serialize_pretty() const { return dump(ordered(*this, true), 2); }
std::string DesktopState::serialize_compact() const { return dump(ordered(*this, true), -1); }
std::string DesktopState::serialize_compact_without_key() const { return dump(ordered(*this, false), -1); }

// The sorted object type makes key order differ from the file: "account_email" comes before
// "api_endpoints" here. The value also contains full_api_key.
nlohmann::json DesktopState::to_value() const {
  nlohmann::json o = nlohmann::json::object();
  members(o, *this, true);
  return o;
}

}  // namespace tv4::state
