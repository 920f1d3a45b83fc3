/*
 * Turns the text of the persisted record into a DesktopState, or into nothing. The text is parsed
 * into a JSON value first, then read_state walks it with one small reader per nested type. Each
 * failure throws Rejected from wherever it occurs, and deserialize turns that into an empty
 * result, so a caller never sees a half-filled record.
 */
#include "json/reader.hpp"
#include "state/desktop_state.hpp"

namespace tv4::state {

namespace {

using json::Record;
using json::Value;

// Any failure rejects the whole document; the reason goes to no one.
struct Rejected {};

// Bridges the two error styles: the json readers return std::expected, while the code here unwinds
// by exception. The error value is dropped. This lets the readers below be written as plain
// initializer lists without a check after each member.
template <class T, class E>
T take(std::expected<T, E> r) {
  if (!r) throw Rejected{};
  return std::move(*r);
}

// Opens an object for reading with the list of its member names. A member added to a struct needs
// its name both here, in the caller's list, and in a read call.
Record open(const Value& v, std::initializer_list<std::string_view> fields) {
  return take(Record::open(v, fields));
}

// For members that must be present and be objects; null is rejected here, unlike in
// nullable_object. Callers that go on to walk the members rely on this type check.
const Value& object_field(const Record& r, std::string_view field) {
  const Value& v = take(r.required(field)).get();
  if (!v.is_object()) throw Rejected{};
  return v;
}

// An object, null (nullptr) or absent (nullptr).
const Value* nullable_object(const Record& r, std::string_view field) {
  const Value* v = r.find(field);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) throw Rejected{};
  return v;
}

// An empty array gives an empty list. One item that is not a string rejects the whole document
// rather than being skipped.
std::vector<std::string> string_list(const Value& v) {
  if (!v.is_array()) throw Rejected{};
  std::vector<std::string> out;
  out.reserve(v.items().size());
  for (const Value& item : v.items()) {
    if (!item.is_string()) throw Rejected{};
    out.push_back(item.as_string());
  }
  return out;
}

// The initializers follow the declaration order of the struct. The members are all strings, so two
// swapped lines would still compile and silently exchange their values; the same holds for the
// other readers that return a braced list.
ApiEndpoints read_endpoints(const Value& v) {
  Record r = open(v, {"universal_v1", "anthropic_base", "openai_responses_base"});
  return {take(r.text("universal_v1")), take(r.text("anthropic_base")),
          take(r.text("openai_responses_base"))};
}

RelayProfile read_profile(const Value& v) {
  Record r = open(v, {"id", "name", "docs_url", "support_url"});
  return {take(r.text("id")), take(r.text("name")), take(r.text("docs_url")), take(r.text("support_url"))};
}

RelayInfo read_relay(const Value& v) {
  Record r = open(v, {"host", "anthropic_base", "openai_base", "profile"});
  RelayInfo out{take(r.text("host")), take(r.text("anthropic_base")), take(r.text("openai_base")),
                std::nullopt};
  // A null or absent profile leaves the relay valid without one, while a profile of another type
  // rejects the document.
  if (const Value* p = nullable_object(r, "profile")) out.profile = read_profile(*p);
  return out;
}

DetectedHostTool read_host_tool(const Value& v) {
  Record r = open(v, {"app_id", "detected", "routing_mode", "binary_path", "config_path"});
  return {take(r.text("app_id")), take(r.flag("detected")), take(r.text("routing_mode")),
          take(r.optional_text("binary_path")), take(r.optional_text("config_path"))};
}

InstalledAppRecord read_installed_app(const Value& v) {
  Record r = open(v, {"installed", "phase1_done", "api_bound", "api_source", "last_snapshot_id"});
  return {take(r.flag("installed")), take(r.flag("phase1_done")), take(r.flag("api_bound")),
          take(r.text("api_source")), take(r.optional_text("last_snapshot_id"))};
}

SnapshotRecord read_snapshot(const Value& v) {
  Record r = open(v, {"snapshot_id", "target", "summary", "sha256", "created_at", "restored"});
  return {take(r.text("snapshot_id")), take(r.text("target")),     take(r.text("summary")),
          take(r.text("sha256")),      take(r.text("created_at")), take(r.flag("restored"))};
}

DoctorCheck read_doctor_check(const Value& v) {
  Record r =
      open(v, {"id", "title_zh", "title_en", "title_ru", "status", "detail_zh", "detail_en", "detail_ru"});
  return {take(r.text("id")),        take(r.text("title_zh")), take(r.text("title_en")),
          take(r.text("title_ru")),  take(r.text("status")),   take(r.text("detail_zh")),
          take(r.text("detail_en")), take(r.text("detail_ru"))};
}

// Maps keep the later of two members with the same key.
template <class T, class F>
std::map<std::string, T> read_map(const Value& v, F read) {
  // Does not check that v is an object, so callers do that first. For {"a": x, "a": y} both values
  // are read and y is kept, which means a malformed x still rejects the document.
  std::map<std::string, T> out;
  for (const json::Member& m : v.members()) out.insert_or_assign(m.name, read(m.value));
  return out;
}

// Keeps the order of the array. Snapshots are therefore newest first only because the file lists
// them so; nothing is sorted here.
template <class T, class F>
std::vector<T> read_list(const Value& v, F read) {
  if (!v.is_array()) throw Rejected{};
  std::vector<T> out;
  out.reserve(v.items().size());
  for (const Value& item : v.items()) out.push_back(read(item));
  return out;
}

// Fills a default record member by member. own_endpoint_tools is not read, so it stays unset after
// loading.
DesktopState read_state(const Value& root) {
  Record r = open(root, {"api_endpoints",       "masked_api_key",      "full_api_key",
                         "byok_endpoint",       "byok_configured",     "byok_anthropic_base",
                         "byok_openai_base",    "partner_mode",        "relay",
                         "byok_needs_reentry",  "legacy_migrated",     "account_email",
                         "account_name",        "telemetry_enabled",   "agent_tools_read",
                         "agent_tools_change",  "agent_tools_command", "agent_tools_notice_seen",
                         "first_run_done",      "declared_relay",      "detected_runtimes",
                         "detected_host_tools", "installed_apps",      "enabled_presets",
                         "snapshots",           "doctor_checks"});
  DesktopState s;
  s.api_endpoints = read_endpoints(object_field(r, "api_endpoints"));
  s.masked_api_key = take(r.optional_text("masked_api_key"));
  s.full_api_key = take(r.optional_text("full_api_key"));
  s.byok_endpoint = take(r.optional_text("byok_endpoint"));
  s.byok_configured = take(r.flag("byok_configured"));
  s.byok_anthropic_base = take(r.optional_text("byok_anthropic_base"));
  s.byok_openai_base = take(r.optional_text("byok_openai_base"));
  // The flag_or calls carry a fallback for the member, and the fallbacks repeat the defaults
  // declared in DesktopState. Change both together, or a loaded record and a fresh one will
  // disagree.
  s.partner_mode = take(r.flag_or("partner_mode", false));
  if (const Value* relay = nullable_object(r, "relay")) s.relay = read_relay(*relay);
  s.byok_needs_reentry = take(r.flag_or("byok_needs_reentry", false));
  s.legacy_migrated = take(r.flag("legacy_migrated"));
  s.account_email = take(r.optional_text("account_email"));
  s.account_name = take(r.optional_text("account_name"));
  s.telemetry_enabled = take(r.flag_or("telemetry_enabled", true));
  s.agent_tools_read = take(r.flag_or("agent_tools_read", true));
  s.agent_tools_change = take(r.flag_or("agent_tools_change", true));
  s.agent_tools_command = take(r.flag_or("agent_tools_command", false));
  s.agent_tools_notice_seen = take(r.flag_or("agent_tools_notice_seen", false));
  s.first_run_done = take(r.flag_or("first_run_done", false));
  s.declared_relay = take(r.optional_text("declared_relay"));
  // Absent leaves the list empty, but a present null is not an array and rejects the document.
  if (const Value* v = r.find("detected_runtimes")) s.detected_runtimes = string_list(*v);
  if (const Value* v = r.find("detected_host_tools")) {
    // read_map relies on this check; unlike relay, a null here is rejected.
    if (!v->is_object()) throw Rejected{};
    s.detected_host_tools = read_map<DetectedHostTool>(*v, read_host_tool);
  }
  s.installed_apps = read_map<InstalledAppRecord>(object_field(r, "installed_apps"), read_installed_app);
  s.enabled_presets = read_map<std::string>(object_field(r, "enabled_presets"), [](const Value& v) {
    if (!v.is_string()) throw Rejected{};
    return v.as_string();
  });
  s.snapshots = read_list<SnapshotRecord>(take(r.required("snapshots")).get(), read_snapshot);
  s.doctor_checks = read_list<DoctorCheck>(take(r.required("doctor_checks")).get(), read_doctor_check);
  return s;
}

}  // namespace

// Only Rejected is caught, so other exceptions, such as a failed allocation, pass through to the
// caller. The parsed root stays alive until read_state has copied everything out of it.
std::optional<DesktopState> DesktopState::deserialize(std::string_view text) {
  auto root = json::parse_strict(text);
  if (!root) return std::nullopt;
  try {
    return read_state(*root);
  } catch (const Rejected&) {
    return std::nullopt;
  }
}

}  // namespace tv4::state
