/*
 * Feeds JSON text to the state reader and compares what the writers give back with stored golden
 * files and literal strings. The reader tests start from one smallest valid document and change it
 * in one place per case, so a failure points at a single rule. The writer tests start from the
 * shared sample record or an empty one. The round trip joins both halves: what a writer produces,
 * the reader must turn back into an equal record, apart from the one member that is written but
 * not read.
 */
#include "state/desktop_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sample_state.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tv4::state;
using tv4::test::full_sample_state;
using tv4::test::read_file;

// Both fragments have no outer braces, so a case can join them by hand and leave out or replace
// one member.
const std::string kEndpoints =
    R"("api_endpoints":{"universal_v1":"u","anthropic_base":"a","openai_responses_base":"o"})";
// Spelled without spaces because the cases below find members by their exact text, such as
// "snapshots":[], and replace them by length.
const std::string kRequiredRest =
    R"("byok_configured":false,"legacy_migrated":false,"installed_apps":{},"enabled_presets":{},"snapshots":[],"doctor_checks":[])";

// The smallest loadable document, with `extra` members added at the end.
std::string doc(const std::string& extra = "") {
  // The comma goes in only when there is something after it, since a trailing comma is not valid
  // JSON. doc("a") would end in ...[],a} and doc() in ...[]}.
  return "{" + kEndpoints + "," + kRequiredRest + (extra.empty() ? "" : "," + extra) + "}";
}

// The tests compare this text exactly, so spacing, member order and the end of the golden file all
// count.
std::string golden(const char* name) {
  return read_file(std::string(TV4_SOURCE_DIR) + "/tests/desktop/state/golden/" + name);
}

TEST(DesktopStateReader, SmallestDocumentLoadsWithDefaults) {
  auto s = DesktopState::deserialize(doc());
  ASSERT_TRUE(s);
  DesktopState expected;
  // The other required members in the document hold false or empty values, which equal the
  // record's defaults, so the endpoints are all that must be set here.
  expected.api_endpoints = {"u", "a", "o"};
  EXPECT_EQ(*s, expected);
  // A missing flag does not simply mean false: these three start as true, the three on the next
  // line as false.
  EXPECT_TRUE(s->telemetry_enabled && s->agent_tools_read && s->agent_tools_change);
  EXPECT_FALSE(s->agent_tools_command || s->agent_tools_notice_seen || s->first_run_done);
  EXPECT_FALSE(s->own_endpoint_tools);
  EXPECT_FALSE(s->relay);
}

TEST(DesktopStateReader, AcceptsAndRejects) {
  // Left without its closing brace, as is the app text below, so that a case can either close it
  // at once, which omits a required member, or append that member first.
  const std::string snap = R"({"snapshot_id":"s","target":"t","summary":"m","sha256":"h","created_at":"c")";
  const std::string app = R"({"installed":true,"phase1_done":true,"api_bound":false)";
  const std::string relay = R"("host":"h","anthropic_base":"a","openai_base":"o")";
  // The rows fix these rules. A missing required member rejects the whole document. Null passes
  // for account_email, relay and the relay's profile, but not for a flag such as
  // telemetry_enabled. A known member given twice is refused, while an unknown one may repeat and
  // nest freely. The replace calls use the length of the text they swap: "snapshots":[] is 14
  // characters, "installed_apps":{} 19, "enabled_presets":{} 20 and "doctor_checks":[] 18.
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  } cases[] = {
      {"trailing_line_break", doc() + "\n", true},
      {"second_object_after", doc() + "{}", false},
      {"trailing_text", doc() + " x", false},
      {"byte_order_mark", "\xEF\xBB\xBF" + doc(), false},
      {"not_json", "not json", false},
      {"empty", "", false},
      {"array_root", "[" + doc() + "]", false},
      {"no_legacy_migrated",
       "{" + kEndpoints +
           R"(,"byok_configured":false,"installed_apps":{},"enabled_presets":{},"snapshots":[],"doctor_checks":[]})",
       false},
      {"no_doctor_checks",
       "{" + kEndpoints +
           R"(,"byok_configured":false,"legacy_migrated":false,"installed_apps":{},"enabled_presets":{},"snapshots":[]})",
       false},
      {"endpoints_null", R"({"api_endpoints":null,)" + kRequiredRest + "}", false},
      {"endpoints_missing_member",
       R"({"api_endpoints":{"universal_v1":"u","anthropic_base":"a"},)" + kRequiredRest + "}", false},
      {"telemetry_null", doc(R"("telemetry_enabled":null)"), false},
      {"telemetry_number", doc(R"("telemetry_enabled":1)"), false},
      {"flag_as_text", doc(R"("partner_mode":"true")"), false},
      {"email_null", doc(R"("account_email":null)"), true},
      {"email_number", doc(R"("account_email":5)"), false},
      {"relay_null", doc(R"("relay":null)"), true},
      {"relay_empty_object", doc(R"("relay":{})"), false},
      {"relay_array", doc(R"("relay":[])"), false},
      {"relay_without_profile", doc(R"("relay":{)" + relay + "}"), true},
      {"relay_profile_null", doc(R"("relay":{)" + relay + R"(,"profile":null})"), true},
      {"relay_profile_empty", doc(R"("relay":{)" + relay + R"(,"profile":{}})"), false},
      {"relay_host_twice", doc(R"("relay":{"host":"x",)" + relay + "}"), false},
      {"relay_unknown_member", doc(R"("relay":{)" + relay + R"(,"extra":{"deep":[1,{"x":null}]}})"), true},
      {"snapshot_without_restored",
       doc("").replace(doc("").find("\"snapshots\":[]"), 14, "\"snapshots\":[" + snap + "}]"), false},
      {"snapshot_complete",
       doc("").replace(doc("").find("\"snapshots\":[]"), 14,
                       "\"snapshots\":[" + snap + ",\"restored\":false}]"),
       true},
      {"app_without_api_source",
       doc("").replace(doc("").find("\"installed_apps\":{}"), 19, "\"installed_apps\":{\"x\":" + app + "}}"),
       false},
      {"app_without_last_snapshot_id",
       doc("").replace(doc("").find("\"installed_apps\":{}"), 19,
                       "\"installed_apps\":{\"x\":" + app + ",\"api_source\":\"none\"}}"),
       true},
      {"unknown_deep_top_level_key", doc(R"("future":{"a":[{"b":[[[]]]},null,1.5e3]})"), true},
      {"unknown_key_twice", doc(R"("future":1,"future":2)"), true},
      {"legacy_migrated_twice", doc(R"("legacy_migrated":true)"), false},
      {"detected_runtimes_number", doc(R"("detected_runtimes":["Node",1])"), false},
      {"detected_host_tools_array", doc(R"("detected_host_tools":[])"), false},
      {"preset_value_number",
       doc("").replace(doc("").find("\"enabled_presets\":{}"), 20, "\"enabled_presets\":{\"p\":1}"), false},
      {"doctor_checks_object",
       doc("").replace(doc("").find("\"doctor_checks\":[]"), 18, "\"doctor_checks\":{}"), false},
      {"invalid_utf8_in_string", doc("\"account_name\":\"\xff\""), false},
  };
  // The assertion looks at success alone, not at the error. The name and the full text are
  // printed, because the line number is the same for every row.
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopState::deserialize(c.text).has_value(), c.loads) << c.name << ": " << c.text;
  }
}

TEST(DesktopStateReader, MapsKeepTheLaterEntryAndOwnEndpointToolsIsNeverRead) {
  // The position is searched in doc("") but used on a longer document. This works because extra
  // members are added at the end, so the offsets before them stay the same.
  const std::string text =
      doc(R"("own_endpoint_tools":["claude-code"])")
          .replace(
              doc("").find("\"installed_apps\":{}"), 19,
              R"("installed_apps":{)"
              R"("codex-desktop":{"installed":false,"phase1_done":false,"api_bound":false,"api_source":"none"},)"
              R"("codex-desktop":{"installed":true,"phase1_done":true,"api_bound":true,"api_source":"tv4","last_snapshot_id":"s2"}})");
  auto s = DesktopState::deserialize(text);
  ASSERT_TRUE(s);
  // One entry, not two: a repeated key inside a map replaces the earlier value, unlike a repeated
  // member of a record, which is refused. The values below are those of the second entry, with
  // "s2".
  ASSERT_EQ(s->installed_apps.size(), 1u);
  EXPECT_EQ(s->installed_apps.at("codex-desktop"), (InstalledAppRecord{true, true, true, "tv4", "s2"}));
  EXPECT_FALSE(s->own_endpoint_tools);
  // The document did contain the member, so its absence here shows that the reader skipped it as
  // it would an unknown key.
  EXPECT_THAT(s->serialize_pretty(), testing::Not(testing::HasSubstr("own_endpoint_tools")));
}

TEST(DesktopStateWriter, GoldenFullAndCompactForms) {
  const DesktopState s = full_sample_state();
  EXPECT_EQ(s.serialize_pretty(), golden("full.json"));
  EXPECT_EQ(s.serialize_compact(), golden("compact.json"));

  // The same compact text with only the key blanked.
  std::string keyless = golden("compact.json");
  // Must match the key in the sample record. If the text were not found, find would return npos
  // and replace would throw instead of failing an expectation.
  const std::string with_key = R"("full_api_key":"sk-full-1234")";
  keyless.replace(keyless.find(with_key), with_key.size(), R"("full_api_key":null)");
  EXPECT_EQ(s.serialize_compact_without_key(), keyless);
}

TEST(DesktopStateWriter, EmptyRecordWritesNullsAndNoOwnEndpointTools) {
  DesktopState s;
  const std::string text = s.serialize_compact();
  for (const char* member :
       {R"("masked_api_key":null)", R"("full_api_key":null)", R"("relay":null)", R"("declared_relay":null)",
        R"("detected_host_tools":{})", R"("snapshots":[])"}) {
    EXPECT_THAT(text, testing::HasSubstr(member));
  }
  // The other unset optionals above are written as null, but this one is left out altogether.
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("own_endpoint_tools")));
  // An empty list stays on one line in the indented form.
  EXPECT_THAT(s.serialize_pretty(), testing::HasSubstr("\"detected_runtimes\": [],\n"));
  EXPECT_FALSE(s.serialize_pretty().ends_with("\n"));
}

TEST(DesktopStateWriter, RoundTripKeepsEverythingButOwnEndpointTools) {
  DesktopState s = full_sample_state();
  auto back = DesktopState::deserialize(s.serialize_pretty());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->own_endpoint_tools);
  // Cleared before comparing, because the reader leaves this member unset whatever the text holds.
  s.own_endpoint_tools.reset();
  EXPECT_EQ(*back, s);
  EXPECT_EQ(DesktopState::deserialize(s.serialize_compact()), s);
}

TEST(DesktopStateWriter, GenericValueHasTheFileFormsContentWithSortedKeys) {
  const DesktopState s = full_sample_state();
  const nlohmann::json v = s.to_value();
  // Comparing two parsed values ignores member order, so the golden file may keep its own order
  // while this value sorts by key.
  EXPECT_EQ(v, nlohmann::json::parse(golden("full.json")));
  EXPECT_EQ(v.begin().key(), "account_email");
}

TEST(DesktopStateWriter, PerMemberWritersFollowAReplysOwnMembers) {
  const DesktopState s = full_sample_state();
  JsonObject reply = JsonObject::object();
  reply["ok"] = true;
  write_state_members(reply, s);
  // The reply keeps the order of insertion: "ok" comes first, then the state members. Dropping the
  // first character of the golden text removes its opening brace so the two parts join.
  EXPECT_EQ(reply.dump(), R"({"ok":true,)" + golden("compact.json").substr(1));

  // Shows the two ways of writing an absent value side by side: own_endpoint_tools adds no member,
  // relay adds a null. The apps come out sorted by key, though the sample inserts codex-desktop
  // first.
  JsonObject one = JsonObject::object();
  write_installed_apps_field(one, s.installed_apps);
  write_own_endpoint_tools_field(one, std::nullopt);
  write_relay_field(one, std::nullopt);
  EXPECT_EQ(one.dump(),
            R"({"installed_apps":{"claude-code":{"installed":true,"phase1_done":false,"api_bound":true,)"
            R"("api_source":"byok","last_snapshot_id":null},"codex-desktop":{"installed":true,)"
            R"("phase1_done":true,"api_bound":false,"api_source":"none","last_snapshot_id":"snap_1"}},)"
            R"("relay":null})");
}

}  // namespace
