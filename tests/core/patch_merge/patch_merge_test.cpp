/*
 * Pins down how a set of configuration patches is combined with a user's existing JSON, TOML or
 * YAML file. The table test sends each row through prepare_patches, which normalises the entries,
 * and then apply_patches, which weighs them against the target and returns the entries to write.
 * Rows that give a final file text also pass those entries to the editor of their format. The
 * other tests take the parts one at a time: preparation alone, the key, path, host list and
 * equality helpers, and the readers that turn YAML and TOML text into JSON values.
 */
#include "patch_merge/patch_merge.hpp"
#include "blueprint/patches.hpp"
#include "config_editor/values.hpp"

#include <gtest/gtest.h>

#include "config_editor/json_patch.hpp"
#include "config_editor/patch_toml.hpp"
#include "config_editor/patch_yaml.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tv4::patch_merge;
using nlohmann::json;
using tv4::blueprint::ExecContext;
using tv4::blueprint::PatchEntryItem;
using tv4::blueprint::PatchSet;
using tv4::test::read_file;
using tv4::test::TempDir;
using tv4::test::write_file;

PatchEntry set(std::string path, json value) { return {std::move(path), std::move(value)}; }
// An empty optional marks a removal, which keeps it apart from an entry that carries a value.
PatchEntry del(std::string path) { return {std::move(path), std::nullopt}; }

// The two outer modes reach the code by different routes: KeepExisting is a flag in the context,
// Overwrite is the last argument of apply_patches, and Merge sets neither.
enum class Mode { Merge, KeepExisting, Overwrite };

// Rows are filled by position, so a new field belongs at the end with a default; rows that stop
// after `after` then still compile and keep their meaning.
struct Case {
  const char* name;
  FileFormat format;
  std::optional<std::string> file;  // nullopt: no target file
  std::vector<PatchEntry> entries;
  Mode mode = Mode::Merge;
  std::string host_list;
  // Compared index by index, so the order of the entries matters as well as their content.
  std::vector<PatchEntry> expected;
  std::string summary;
  std::optional<std::string> after;  // the file once the editor wrote the entries
  std::optional<PatchSet> raw;       // the catalogue's form, instead of `entries`
  bool windows_target = false;
};

// A removal becomes a null value with the third field set to true, as a list item has room for
// both.
PatchSet as_patch_set(const std::vector<PatchEntry>& entries) {
  PatchSet::List list;
  for (const auto& e : entries) list.push_back({e.path, e.value.value_or(json()), !e.value});
  return {list};
}

const char* file_name(FileFormat f) {
  switch (f) {
    case FileFormat::Json: return "settings.json";
    case FileFormat::Toml: return "config.toml";
    case FileFormat::Yaml: return "config.yml";
  }
  return "";
}

// Each case goes through both steps, preparation and merging, and where `after`
// is given the editor of its format writes the result.
TEST(ApplyPatches, MergeRulesOverEveryFormat) {
  // Mixes the kinds of key one object can hold. Against a file with the base URL "mine", the token
  // "k" and OTHER "old", the first two keep the file's values, OTHER becomes "new" and ADDED is
  // added.
  const json env_entry =
      json::parse(R"({"ANTHROPIC_BASE_URL":"theirs","ANTHROPIC_AUTH_TOKEN":"t2","OTHER":"new","ADDED":"1"})");
  const Case cases[] = {
      {"no_proxy_merged_with_existing_hosts",
       FileFormat::Json,
       R"({"env": {"no_proxy": "localhost,127.0.0.1"}})",
       {set("/env/no_proxy", "127.0.0.1, ::1")},
       Mode::Merge,
       "",
       {set("/env/no_proxy", "localhost,127.0.0.1,::1")},
       "patch_jsonc: applied 1 patch(es) to T",
       std::nullopt},
      {"base_ending_in_a_comma",
       FileFormat::Toml,
       "no_proxy = \"a.test,\"\n",
       {set("no_proxy", "b.test")},
       Mode::Merge,
       "",
       {set("no_proxy", "a.test,b.test")},
       "patch_toml: applied 1 patch(es) to T",
       "no_proxy = \"a.test,b.test\"\n"},
      {"host_case_ignored_and_entry_dropped",
       FileFormat::Yaml,
       "no_proxy: Relay.Example.TEST\n",
       {set("no_proxy", "relay.example.test")},
       Mode::Merge,
       "",
       {},
       "patch_yaml: T already has every entry",
       std::nullopt},
      {"no_file_no_proxy_seeded_from_exclusion_list",
       FileFormat::Json,
       std::nullopt,
       {set("/env/NO_PROXY", "relay.test")},
       Mode::Merge,
       "localhost,127.0.0.1",
       {set("/env/NO_PROXY", "localhost,127.0.0.1,relay.test")},
       "patch_jsonc: applied 1 patch(es) to T",
       std::nullopt},
      {"no_proxy_found_under_other_case",
       FileFormat::Toml,
       "[env]\nNO_PROXY = \"a.test\"\n",
       {set("env.no_proxy", "b.test")},
       Mode::Merge,
       "",
       {set("env.no_proxy", "a.test,b.test")},
       "patch_toml: applied 1 patch(es) to T",
       std::nullopt},
      {"env_object_keeps_base_url_and_key",
       FileFormat::Json,
       R"({"env": {"ANTHROPIC_BASE_URL": "mine", "ANTHROPIC_AUTH_TOKEN": "k", "OTHER": "old"}})",
       {set("/env", env_entry)},
       Mode::Merge,
       "",
       {set("/env",
            json::parse(
                R"({"ADDED":"1","ANTHROPIC_AUTH_TOKEN":"k","ANTHROPIC_BASE_URL":"mine","OTHER":"new"})"))},
       "patch_jsonc: applied 1 patch(es) to T",
       std::nullopt},
      {"env_table_keeps_base_url_and_key_in_toml",
       FileFormat::Toml,
       "[env]\nANTHROPIC_BASE_URL = \"mine\" # own relay\nOTHER = \"old\"\n",
       {set("env", {{"ANTHROPIC_BASE_URL", "theirs"}, {"OTHER", "new"}})},
       Mode::Merge,
       "",
       {set("env", {{"ANTHROPIC_BASE_URL", "mine"}, {"OTHER", "new"}})},
       "patch_toml: applied 1 patch(es) to T",
       "[env]\nANTHROPIC_BASE_URL = \"mine\" # own relay\nOTHER = \"new\"\n"},
      {"protected_key_dropped_in_merge",
       FileFormat::Json,
       R"({"env": {"ANTHROPIC_BASE_URL": "mine"}})",
       {set("/env/ANTHROPIC_BASE_URL", "theirs")},
       Mode::Merge,
       "",
       {},
       "patch_jsonc: T already has every entry",
       std::nullopt},
      {"protected_key_written_in_overwrite",
       FileFormat::Json,
       R"({"env": {"ANTHROPIC_BASE_URL": "mine"}})",
       {set("/env/ANTHROPIC_BASE_URL", "theirs")},
       Mode::Overwrite,
       "",
       {set("/env/ANTHROPIC_BASE_URL", "theirs")},
       "patch_jsonc: applied 1 patch(es) to T",
       "{\"env\": {\"ANTHROPIC_BASE_URL\": \"theirs\"}}"},
      {"quoted_toml_segment_meets_existing_key",
       FileFormat::Toml,
       "[model_providers.\"my.relay\"]\nbase_url = \"mine\"\n",
       {set("model_providers.\"my.relay\".base_url", "theirs")},
       Mode::Merge,
       "",
       {},
       "patch_toml: T already has every entry",
       std::nullopt},
      {"keep_existing_drops_present_values",
       FileFormat::Yaml,
       "model: mine\nother: 1\n",
       {set("model", "theirs"), set("other", 2), set("fresh", "x")},
       Mode::KeepExisting,
       "",
       {set("fresh", "x")},
       "patch_yaml: applied 1 patch(es) to T",
       "model: mine\nother: 1\nfresh: x\n"},
      {"keep_existing_still_merges_lists_and_hosts",
       FileFormat::Json,
       R"({"permissions": {"allow": ["Read"]}, "no_proxy": "a.test", "env": [{"name": "A", "value": "1"}]})",
       {set("/permissions/allow", {"Read", "Write"}), set("/no_proxy", "b.test"),
        set("/env", json::parse(R"([{"name":"B","value":"2"}])"))},
       Mode::KeepExisting,
       "",
       {set("/permissions/allow", {"Read", "Write"}), set("/no_proxy", "a.test,b.test"),
        set("/env", json::parse(R"([{"name":"A","value":"1"},{"name":"B","value":"2"}])"))},
       "patch_jsonc: applied 3 patch(es) to T",
       std::nullopt},
      {"keep_existing_leaves_known_mcp_servers_and_switches",
       FileFormat::Json,
       R"({"mcpServers": {"docs": {"command": "npx"}}})",
       {set("/mcpServers/docs/args", {"-y"}), set("/mcpServers/new/command", "uvx"),
        set("/env/ENABLE_PROMPT_CACHING_1H", "1"),
        set("/env", json::parse(R"([{"name":"disableLoginPrompt","value":true}])"))},
       Mode::KeepExisting,
       "",
       {set("/mcpServers/new/command", "uvx")},
       "patch_jsonc: applied 1 patch(es) to T",
       std::nullopt},
      {"equal_value_dropped_number_kinds_apart",
       FileFormat::Toml,
       "a = 1\nb = 1.0\nc = \"x\"\n",
       {set("a", json::parse("1")), set("b", json::parse("1")), set("c", "x")},
       Mode::Overwrite,
       "",
       {set("b", json::parse("1"))},
       "patch_toml: applied 1 patch(es) to T",
       "a = 1\nb = 1\nc = \"x\"\n"},
      {"yaml_core_schema_yes_is_a_string",
       FileFormat::Yaml,
       "flag: yes\ncount: 0x10\n",
       {set("flag", "yes"), set("count", json::parse("16"))},
       Mode::Overwrite,
       "",
       {},
       "patch_yaml: T already has every entry",
       std::nullopt},
      {"permission_list_over_a_string_is_a_note",
       FileFormat::Json,
       R"({"permissions": {"allow": "Read"}})",
       {set("/permissions/allow", {"Write"}), set("/x", 1)},
       Mode::Merge,
       "",
       {set("/x", 1)},
       "patch_jsonc: applied 1 patch(es) to T (kept as is: /permissions/allow: not a list, left as it is)",
       std::nullopt},
      {"named_list_over_an_object_is_a_note",
       FileFormat::Yaml,
       "env:\n  A: 1\n",
       {set("/env", json::parse(R"([{"name":"A","value":"2"}])"))},
       Mode::Merge,
       "",
       {},
       "patch_yaml: T already has every entry (kept as is: /env: not a list, left as it is)",
       std::nullopt},
      {"named_list_values_change_only_in_overwrite",
       FileFormat::Json,
       R"({"env": [{"name": "A", "value": "1", "keep": true}, {"name": "NO_PROXY", "value": "a.test"}]})",
       {set(
           "/env",
           json::parse(
               R"([{"name":"a","value":"2"},{"name":"no_proxy","value":"b.test"},{"name":"C","value":"3"}])"))},
       Mode::Overwrite,
       "",
       {set(
           "/env",
           json::parse(
               R"([{"name":"A","value":"2","keep":true},{"name":"NO_PROXY","value":"a.test,b.test"},{"name":"C","value":"3"}])"))},
       "patch_jsonc: applied 1 patch(es) to T",
       std::nullopt},
      {"dotted_json_path_never_meets_existing",
       FileFormat::Json,
       R"({"env": {"ANTHROPIC_BASE_URL": "mine"}})",
       {set("env.ANTHROPIC_BASE_URL", "theirs")},
       Mode::Merge,
       "",
       {set("env.ANTHROPIC_BASE_URL", "theirs")},
       "patch_jsonc: applied 1 patch(es) to T",
       std::nullopt},
      {"list_item_without_value_is_a_removal",
       FileFormat::Yaml,
       "a: 1\nb: 2\n",
       {},
       Mode::Merge,
       "",
       {del("b")},
       "patch_yaml: applied 1 patch(es) to T",
       "a: 1\n",
       PatchSet{PatchSet::List{{"b", json(), false}}}},
      {"cmd_c_unwrapped_before_merging",
       FileFormat::Toml,
       std::nullopt,
       {},
       Mode::Merge,
       "",
       {set("mcp_servers.docs", json::parse(R"({"command":"npx","args":["-y","docs"]})"))},
       "patch_toml: applied 1 patch(es) to T",
       "[mcp_servers]\n\n[mcp_servers.docs]\nargs = [\"-y\", \"docs\"]\ncommand = \"npx\"\n",
       PatchSet{PatchSet::Object{
           {"mcp_servers.docs", json::parse(R"({"command":"cmd","args":["/c","npx","-y","docs"]})")}}}},
      {"cmd_c_kept_for_a_windows_target",
       FileFormat::Yaml,
       std::nullopt,
       {},
       Mode::Merge,
       "",
       {set("mcp.docs", json::parse(R"({"command":"cmd","args":["/c","npx"]})"))},
       "patch_yaml: applied 1 patch(es) to T",
       "mcp:\n  docs:\n    args:\n      - /c\n      - npx\n    command: cmd\n",
       PatchSet{PatchSet::Object{{"mcp.docs", json::parse(R"({"command":"cmd","args":["/c","npx"]})")}}},
       true},
      {"removal_passes_and_unreadable_target_is_empty",
       FileFormat::Toml,
       "not [valid\n",
       {del("a.b"), set("c", 1)},
       Mode::KeepExisting,
       "",
       {del("a.b"), set("c", 1)},
       "patch_toml: applied 2 patch(es) to T",
       std::nullopt},
  };
  // KeepExisting drops plain values that are present, so of model, other and fresh only fresh is
  // left. Lists and host lists are still merged, since that adds without losing anything: ["Read"]
  // with ["Read","Write"] gives both. A server the file already names is left alone as a whole, so
  // args for "docs" are dropped although the file has none. The two switch settings are dropped
  // too, even with no env in the file.
  for (const auto& c : cases) {
    // All rows share the assertions below, so the name is what tells a failing row apart. A failed
    // ASSERT leaves the whole test, and later rows do not run.
    SCOPED_TRACE(c.name);
    // A new directory for each row, because rows of one format use the same file name and a row
    // without a file must not find an earlier one.
    TempDir dir;
    auto target = dir / file_name(c.format);
    if (c.file) write_file(target, *c.file);
    ExecContext ctx = tv4::blueprint::exec_context_new(dir.path());
    ctx.keep_existing = c.mode == Mode::KeepExisting;
    // Has to be set before prepare_patches runs, as that step decides whether a "cmd /c" wrapper
    // is removed.
    ctx.windows_target = c.windows_target;
    if (!c.host_list.empty()) ctx.vars["TV4_HOST_NO_PROXY"] = c.host_list;
    // Rows use the raw form for input that as_patch_set cannot build: the object form, and a list
    // item with a null value but no removal flag, which still ends up as a removal.
    auto prepared = prepare_patches(c.raw ? *c.raw : as_patch_set(c.entries), ctx);
    // A target that cannot be parsed counts as empty, so in the last row both entries pass, the
    // removal included, even under KeepExisting.
    auto result = apply_patches(target, prepared, ctx, c.format, c.mode == Mode::Overwrite);
    // Fatal on purpose, since the loop indexes the result by the expected size and would run past
    // a shorter one.
    ASSERT_EQ(result.entries.size(), c.expected.size());
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      EXPECT_EQ(result.entries[k].path, c.expected[k].path);
      // Guards the dereference below: a removal on one side only must stop the test here.
      ASSERT_EQ(result.entries[k].value.has_value(), c.expected[k].value.has_value());
      if (c.expected[k].value) {
        // The library's own == treats 1 and 1.0 as equal. deep_equal keeps them apart, which the
        // row replacing `b = 1.0` with 1 relies on.
        EXPECT_TRUE(deep_equal(*result.entries[k].value, *c.expected[k].value))
            << result.entries[k].value->dump() << " vs " << c.expected[k].value->dump();
      }
    }
    const char* type = c.format == FileFormat::Json   ? "patch_jsonc"
                       : c.format == FileFormat::Toml ? "patch_toml"
                                                      : "patch_yaml";
    // "T" is passed in place of the real path, which differs from run to run.
    EXPECT_EQ(summary_line(type, "T", result), c.summary);
    if (c.after) {
      // Starts out as success, and exactly one of the conditions below replaces it.
      std::expected<void, tv4::config_editor::ConfigEditorError> r;
      if (c.format == FileFormat::Json) r = tv4::config_editor::patch_json(target, result.entries);
      if (c.format == FileFormat::Toml) r = tv4::config_editor::patch_toml(target, result.entries);
      if (c.format == FileFormat::Yaml) r = tv4::config_editor::patch_yaml(target, result.entries);
      ASSERT_TRUE(r) << r.error().message();
      // Compares the whole text, so anything the editor should leave alone is covered too, such as
      // the "# own relay" comment and the order of the untouched lines.
      EXPECT_EQ(read_file(target), *c.after);
    }
  }
}

TEST(PreparePatches, EntriesPlaceholdersAndCmdWrappers) {
  ExecContext ctx = tv4::blueprint::exec_context_new("/sandbox");
  // A and B hold the same text so that two different object keys collide once they are expanded.
  ctx.vars = {{"HOME", "/home/u"}, {"K", "key"}, {"A", "same"}, {"B", "same"}};

  // Placeholders are replaced in paths, in values and in object keys, written as ${K} or %K%. An
  // unknown name such as ${MISSING} stays as it is.
  PatchSet list{
      PatchSet::List{{"/a/${K}", json("${HOME}/x"), false},
                     {"/gone", json(), false},
                     {"/flagged", json(1), true},
                     {"/obj", json{{"${A}", 1}, {"${B}", 2}, {"%K%", {"${HOME}", "${MISSING}"}}}, false}}};
  auto entries = prepare_patches(list, ctx);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], set("/a/key", "/home/u/x"));
  EXPECT_EQ(entries[1], del("/gone"));
  // The removal flag wins over the value 1 that the item also carries.
  EXPECT_EQ(entries[2], del("/flagged"));
  // Two keys that expand alike: the later one wins.
  EXPECT_EQ(entries[3], set("/obj", json({{"same", 2}, {"key", {"/home/u", "${MISSING}"}}})));

  // The object form comes out ordered by path, not in the order written here; the list form above
  // keeps its order.
  PatchSet object{PatchSet::Object{{"b", json(2)}, {"a", json(1)}}};
  auto sorted = prepare_patches(object, ctx);
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].path, "a");
  EXPECT_EQ(sorted[1].path, "b");

  // The wrapper is recognised despite the capitals, the spaces and the ".exe", and at any depth
  // shown here. "plain" uses /k instead of /c and must come through unchanged.
  const json server =
      json::parse(R"({"mcpServers": {"docs": {"command": " CMD.exe ", "args": ["/C", "npx", "-y", "docs"]},
                                      "plain": {"command": "cmd", "args": ["/k", "x"]}}})");
  // Command and args may also arrive as two entries under one parent path. They have to change
  // together: "cmd" with ["/c","uvx","tool"] becomes "uvx" with ["tool"].
  PatchSet wrapped{PatchSet::List{{"/root", server, false},
                                  {"mcp_servers.s.command", json("cmd"), false},
                                  {"mcp_servers.s.args", json::parse(R"(["/c", "uvx", "tool"])"), false},
                                  {"other/command", json("cmd"), false},
                                  {"other/args", json(), false}}};
  auto unwrapped = prepare_patches(wrapped, ctx);
  ASSERT_EQ(unwrapped.size(), 5u);
  EXPECT_EQ(*unwrapped[0].value,
            json::parse(R"({"mcpServers": {"docs": {"command": "npx", "args": ["-y", "docs"]},
                                                "plain": {"command": "cmd", "args": ["/k", "x"]}}})"));
  EXPECT_EQ(unwrapped[1], set("mcp_servers.s.command", "uvx"));
  EXPECT_EQ(unwrapped[2], set("mcp_servers.s.args", json::parse(R"(["tool"])")));
  EXPECT_EQ(unwrapped[3], set("other/command", "cmd"));  // its args entry is a removal: no pairing
  EXPECT_EQ(unwrapped[4], del("other/args"));

  ctx.windows_target = true;
  auto kept = prepare_patches(wrapped, ctx);
  // For a Windows target the value comes back exactly as given, down to the spaces around the
  // command name.
  EXPECT_EQ(*kept[0].value, server);
  EXPECT_EQ(kept[1], set("mcp_servers.s.command", "cmd"));
}

TEST(PatchMergeHelpers, KeysSegmentsHostsAndEquality) {
  // In these rows a credential key is also a protected one, while addresses such as "homepage_url"
  // are protected only. Case and outer spaces are ignored, and "apiBase" shows that camel case is
  // split. "keyboard" must not match just because it begins with "key", and no_proxy is neither,
  // as host lists are merged instead.
  struct KeyCase {
    const char* key;
    bool credential;
    bool protected_key;
  } keys[] = {
      {"ANTHROPIC_MODEL", true, true}, {" anthropic_x ", true, true},  {"OPENAI_API_KEY", true, true},
      {"apiBase", true, true},         {"base-url", true, true},       {"auth_token", true, true},
      {"fast_models", true, true},     {"model_provider", true, true}, {"homepage_url", false, true},
      {"redirect_uri", false, true},   {"npm_registry", false, true},  {"timeout", false, false},
      {"keyboard", false, false},      {"no_proxy", false, false},
  };
  for (const auto& k : keys) {
    EXPECT_EQ(is_credential_key(k.key), k.credential) << k.key;
    EXPECT_EQ(is_protected_key(k.key), k.protected_key) << k.key;
  }

  // Slash and dot both separate segments, and empty ones at the end are skipped, so
  // "/permissions/allow/" gives "allow" and "/./" has nothing left to return.
  EXPECT_EQ(last_path_segment("/env/NO_PROXY"), "NO_PROXY");
  EXPECT_EQ(last_path_segment("a.b.c"), "c");
  EXPECT_EQ(last_path_segment("/permissions/allow/"), "allow");
  EXPECT_EQ(last_path_segment("x/y.z"), "z");
  EXPECT_EQ(last_path_segment("/./"), "");

  // The base is kept as written and only new hosts are appended, compared without regard to case.
  // For "a" plus " b ,, B,c", b is added, the blank is skipped, B repeats b and c is added, giving
  // "a,b,c". A base that already ends in a comma does not get a second one.
  struct HostCase {
    const char* base;
    const char* addition;
    const char* merged;
  } hosts[] = {
      {"localhost,127.0.0.1", "127.0.0.1, ::1", "localhost,127.0.0.1,::1"},
      {"a.test,", "b.test", "a.test,b.test"},
      {"a.test, ", "b.test", "a.test, b.test"},
      {"Mixed.Case", "mixed.case", "Mixed.Case"},
      {"a", " b ,, B,c", "a,b,c"},
      {"a , b", "", "a , b"},
  };
  for (const auto& h : hosts) EXPECT_EQ(merge_host_lists(h.base, h.addition), h.merged) << h.base;

  // The order of object keys is ignored, whereas the order of array items counts.
  EXPECT_TRUE(deep_equal(json::parse(R"({"a":[1,{"b":null}],"c":"x"})"),
                         json::parse(R"({"c":"x","a":[1,{"b":null}]})")));
  EXPECT_FALSE(deep_equal(json::parse("1"), json::parse("1.0")));
  // Even signed and unsigned integers of the same value differ. Parsed text yields unsigned for
  // non-negative numbers but json(1) is signed, so table rows compared with an integer in a file
  // parse theirs from text.
  EXPECT_FALSE(deep_equal(json(std::int64_t{1}), json(std::uint64_t{1})));
  EXPECT_FALSE(deep_equal(json::parse("[1,2]"), json::parse("[2,1]")));
  EXPECT_FALSE(deep_equal(json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":1})")));
  EXPECT_FALSE(deep_equal(json("1"), json::parse("1")));

  // Objects: new keys added, nested objects merged, protected keys kept, hosts merged.
  EXPECT_EQ(merge_objects(json::parse(R"({"url":"mine","n":{"x":1,"no_proxy":"a"},"t":1})"),
                          json::parse(R"({"url":"new","n":{"y":2,"no_proxy":"b"},"t":2,"z":3})")),
            json::parse(R"({"url":"mine","n":{"x":1,"y":2,"no_proxy":"a,b"},"t":2,"z":3})"));
}

// Under these YAML rules only true and false are booleans, so "yes" stays a string. 0o17 is octal
// and gives 15, while 007 is plain decimal 7, and quotes keep '1' and "null" as strings.
TEST(PatchMergeReaders, YamlCoreSchemaAndTomlValues) {
  auto y = tv4::config_editor::parse_yaml_value(
      "a: yes\nb: true\nc: 0o17\nd: -12\ne: 1.5e3\nf: ~\ng: '1'\nh: .inf\ni: 007\nj: \"null\"\nk:\n  - x\n");
  ASSERT_TRUE(y);
  // Infinity has no JSON notation, so this key is checked by itself and then erased before the
  // rest is compared with parsed JSON.
  ASSERT_TRUE((*y)["h"].is_number_float());
  EXPECT_TRUE(std::isinf((*y)["h"].get<double>()));
  y->erase("h");
  // Non-negative integers come out unsigned, as from the JSON readers.
  EXPECT_TRUE(deep_equal(*y, json::parse(R"({"a":"yes","b":true,"c":15,"d":-12,"e":1500.0,"f":null,"g":"1",
      "i":7,"j":"null","k":["x"]})")))
      << y->dump();
  // Numbers too large for their type are still accepted: 1e999 overflows to infinity, and a
  // twenty-digit integer beyond the 64-bit range becomes a float.
  auto big = tv4::config_editor::parse_yaml_value("big: 1e999\nhuge: 99999999999999999999\n");
  ASSERT_TRUE(big);
  EXPECT_TRUE(std::isinf((*big)["big"].get<double>()));
  EXPECT_TRUE((*big)["huge"].is_number_float());
  // A second document, an empty text and an unclosed list are each reported as a failure, not as a
  // partial or null value.
  EXPECT_FALSE(tv4::config_editor::parse_yaml_value("a: 1\n---\nb: 2\n"));
  EXPECT_FALSE(tv4::config_editor::parse_yaml_value(""));
  EXPECT_FALSE(tv4::config_editor::parse_yaml_value("a: [1\n"));

  // JSON has no date or time type, so these come out as strings that keep their fraction and
  // offset, "Z" included, and nan becomes null.
  auto t = tv4::config_editor::parse_toml_value(
      "i = 3\nn = -3\nf = 1.5\nnan = nan\nd = 1979-05-27\nt = 07:32:00.5\n"
      "odt = 1979-05-27T00:32:00-07:00\nz = 1979-05-27T07:32:00Z\n[[arr]]\nx = 1\n[tab]\nin = { k = true "
      "}\n");
  ASSERT_TRUE(t);
  EXPECT_TRUE(
      deep_equal(*t, json::parse(R"({"i":3,"n":-3,"f":1.5,"nan":null,"d":"1979-05-27","t":"07:32:00.5",
      "odt":"1979-05-27T00:32:00-07:00","z":"1979-05-27T07:32:00Z","arr":[{"x":1}],"tab":{"in":{"k":true}}})")))
      << t->dump();
  EXPECT_FALSE(tv4::config_editor::parse_toml_value("a = \n"));
}

}  // namespace
