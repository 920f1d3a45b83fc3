#include "blueprints/catalogue.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using namespace tv4::blueprints;
using tv4::blueprint::ActionPhase;
using tv4::runtime::RuntimeKind;

// A payload with one app whose single action is `action` (a JSON object text
// that starts on line 3).
std::string with_action(const std::string& action) {
  return "{\"apps\": [{\"id\": \"a\",\n\"actions\": [\n" + action + "\n]}]}";
}

TEST(ReadManifestPayload, RefusesTheWholeCatalogueWithTheFaultsPlace) {
  struct Case {
    const char* what;
    std::string text;
    std::string error;
  } cases[] = {
      {"repeated member", with_action(R"({"type": "patch_jsonc", "path": "a", "path": "b"})"),
       "key 'path' given more than once on line 3 column 38"},
      {"repeated entry id", "{\"apps\": [{\"id\": \"a\",\n  \"id\": \"b\"}]}",
       "key 'id' given more than once on line 2 column 3"},
      {"phase outside its list", with_action(R"({"type": "ensure_runtime", "phase": "bind"})"),
       "key 'phase' must be one of 'install_and_env', 'bind_api_credentials' or null on line 3 column 37"},
      {"runtime outside its list", with_action(R"({"type": "ensure_runtime", "runtime": "python"})"),
       "key 'runtime' must be one of 'node', 'uv', 'mingit' or null on line 3 column 39"},
      {"enum of the wrong type", with_action(R"({"type": "ensure_runtime", "runtime": 1})"),
       "key 'runtime' must be one of 'node', 'uv', 'mingit' or null on line 3 column 39"},
      {"flag as text", with_action(R"({"type": "install_npm_package", "global": "yes"})"),
       "key 'global' must be true, false or null on line 3 column 43"},
      {"remove as null",
       with_action(R"({"type": "patch_jsonc", "patches": [{"pointer": "/a", "remove": null}]})"),
       "key 'remove' must be true or false on line 3 column 65"},
      {"text list as null", with_action(R"({"type": "backup_snapshot", "files": null})"),
       "key 'files' must be an array of strings on line 3 column 38"},
      {"text list with a number", with_action(R"({"type": "backup_snapshot", "paths": ["a", 2]})"),
       "key 'paths' must be an array of strings on line 3 column 44"},
      {"optional text as number", with_action(R"({"type": "download_asset", "url": 5})"),
       "key 'url' must be a string or null on line 3 column 35"},
      {"action without type", with_action(R"({"path": "a"})"),
       "missing required key 'type' on line 3 column 1"},
      {"entry without id", "{\"presets\": [\n{\"kind\": \"preset\"}]}",
       "missing required key 'id' on line 2 column 1"},
      {"kind as null", "{\"apps\": [{\"id\": \"a\", \"kind\": null}]}",
       "key 'kind' must be a string on line 1 column 31"},
      {"template without content", "{\"templates\": {\n\"t.md\": {\"sha256\": \"\"}}}",
       "missing required key 'content_utf8' on line 2 column 9"},
      {"templates as array", "{\"templates\": []}", "key 'templates' must be an object on line 1 column 15"},
      {"apps as object", "{\"apps\": {}}", "key 'apps' must be an array on line 1 column 10"},
      {"payload key id as null", "{\"key_id\": null}", "key 'key_id' must be a string on line 1 column 12"},
      {"trailing text", "{} x", "unexpected text after the root value on line 1 column 4"},
      {"not an object", "[]", "root JSON value must be an object"},
  };
  for (const auto& c : cases) {
    auto r = read_manifest_payload(c.text);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(ReadManifestPayload, SkipsUnknownMembersAndFillsDefaults) {
  const std::string text = R"({
    "brand": {"name": "x"}, "summary_stats": {"app_count": 1}, "schema_version": "2.1.0",
    "apps": [
      {"id": "only-id"},
      {"id": "full", "kind": "preset", "version": "3", "title": {"en": "T"}, "summary": null,
       "category": "x", "featured": true, "audit_badge": {"a": 1}, "supported_os": ["linux"],
       "actions": [
         {"type": "ensure_runtime", "phase": null, "runtime": null, "description": "a", "description": "b"},
         {"type": "patch_jsonc", "phase": "bind_api_credentials", "global": null, "encoding": "utf-8",
          "patches": [{"pointer": "/a", "value": null, "note": 1}, {"key": "k", "value": {"n": [1, 2.5]},
                       "remove": true}]},
         {"type": "install_npm_package", "runtime": "uv", "global": false}
       ]}
    ],
    "templates": {"t.md": {"content_utf8": "x", "size_bytes": 1}, "u.md": {"content_utf8": "y", "sha256": "AB"},
                  "t.md": {"content_utf8": "later"}}
  })";
  auto r = read_manifest_payload(text);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->schema_version, "2.1.0");
  EXPECT_EQ(r->manifest_version, "");
  EXPECT_EQ(r->key_id, "");
  EXPECT_TRUE(r->presets.empty());
  ASSERT_EQ(r->apps.size(), 2u);

  const RawBlueprintEntry& bare = r->apps[0];
  EXPECT_EQ(bare, (RawBlueprintEntry{.id = "only-id"}));
  EXPECT_EQ(bare.kind, "app");
  EXPECT_EQ(bare.version, "2.1.0");
  EXPECT_TRUE(bare.title.is_null());
  EXPECT_EQ(bare.summary, std::nullopt);

  const RawBlueprintEntry& full = r->apps[1];
  EXPECT_EQ(full.kind, "preset");
  EXPECT_EQ(full.title, nlohmann::json({{"en", "T"}}));
  EXPECT_EQ(full.summary, std::nullopt);
  EXPECT_EQ(full.supported_os, std::vector<std::string>{"linux"});
  ASSERT_EQ(full.actions.size(), 3u);
  EXPECT_EQ(full.actions[0], (RawBlueprintAction{.type = "ensure_runtime"}));
  EXPECT_EQ(full.actions[1].phase, ActionPhase::BindApiCredentials);
  EXPECT_EQ(full.actions[1].global, std::nullopt);
  ASSERT_EQ(full.actions[1].patches.size(), 2u);
  // A null value with a pointer is no value, and not a removal.
  EXPECT_EQ(full.actions[1].patches[0], (RawPatchItem{.pointer = "/a"}));
  EXPECT_EQ(full.actions[1].patches[1],
            (RawPatchItem{.key = "k", .value = nlohmann::json::parse(R"({"n":[1,2.5]})"), .remove = true}));
  EXPECT_EQ(full.actions[2].runtime, tv4::runtime::RuntimeKind::Uv);
  EXPECT_EQ(full.actions[2].global, false);

  // Templates are a map: the later of two equal paths wins.
  EXPECT_EQ(r->templates.size(), 2u);
  EXPECT_EQ(r->templates.at("t.md"), (RawTemplateEntry{"later", ""}));
  EXPECT_EQ(r->templates.at("u.md"), (RawTemplateEntry{"y", "AB"}));
}

}  // namespace
