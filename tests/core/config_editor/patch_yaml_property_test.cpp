// Random sets and removals on block-style YAML settings files, checked
// against a model of their values: the edited key holds the new value (or is
// gone), every other value is unchanged, and comments outside the edited
// block stay.
#include <gtest/gtest.h>

#include <random>

#include "config_editor/patch_yaml.hpp"
#include "config_editor/values.hpp"
#include "patch_merge/patch_merge.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tv4::config_editor;
using nlohmann::json;
using Path = std::vector<std::string>;

const char* const kDocuments[] = {
    "# aider settings\n"
    "model: sonnet  # main model\n"
    "weak-model: haiku\n"
    "openai-api-base: https://relay.example.test/v1\n"
    "auto-commits: false\n"
    "read:\n"
    "  - CONVENTIONS.md\n"
    "  - docs/style.md\n"
    "\n"
    "# environment for the model calls\n"
    "env:\n"
    "  NO_PROXY: localhost\n"
    "  extra:\n"
    "    level: 2\n"
    "    tags:\n"
    "    - a\n"
    "    - b\n"
    "empty: {}\n"
    "nothing: ~\n",
    "gateway:\n"
    "  port: 18789\n"
    "  auth:\n"
    "    mode: token\n"
    "    token: \"abc # not a comment\"\n"
    "models:\n"
    "  providers:\n"
    "    relay:\n"
    "      baseUrl: https://relay.example.test\n"
    "      api: openai-completions\n"
    "# trailing comment\n",
};

void collect(const json& v, Path& prefix, std::vector<Path>& out) {
  if (!v.is_object()) return;
  for (const auto& [k, m] : v.items()) {
    prefix.push_back(k);
    out.push_back(prefix);
    collect(m, prefix, out);
    prefix.pop_back();
  }
}

std::string dotted(const Path& p) {
  std::string out;
  for (const auto& seg : p) out += (out.empty() ? "" : ".") + seg;
  return out;
}

// Whether a set of `p` is valid for the line editor: every parent on the
// way is a mapping, missing, or an empty/null value it can open.
bool model_set(json& doc, const Path& p, const json& v) {
  json* cur = &doc;
  for (std::size_t k = 0; k + 1 < p.size(); ++k) {
    json& next = (*cur)[p[k]];
    if (next.is_null() || (next.is_object() && next.empty())) next = json::object();
    if (!next.is_object()) return false;
    cur = &next;
  }
  (*cur)[p.back()] = v;
  return true;
}

// A mapping that loses its last key is left as "key:" with nothing below it,
// which reads as null.
void model_remove(json& doc, const Path& p) {
  json* cur = &doc;
  for (std::size_t k = 0; k + 1 < p.size(); ++k) {
    if (!cur->contains(p[k]) || !(*cur)[p[k]].is_object()) return;
    cur = &(*cur)[p[k]];
  }
  cur->erase(p.back());
  if (cur != &doc && cur->empty()) *cur = nullptr;
}

TEST(PatchYamlProperty, RandomEditsChangeOnlyTheirKey) {
  std::mt19937 rng(11);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const json values[] = {json("plain words"), json("yes"),        json("1e5"),
                         json(" lead"),       json("a: b # c"),   json(std::uint64_t{7}),
                         json(false),         json({"x", "y z"}), json::parse(R"({"k":"v","n":{"m":1}})"),
                         json::array(),       json::object()};
  for (const char* original : kDocuments) {
    for (int round = 0; round < 80; ++round) {
      tv4::test::TempDir dir;
      auto file = dir / "settings.yml";
      tv4::test::write_file(file, original);
      json model = *tv4::config_editor::parse_yaml_value(original);
      std::vector<Path> paths;
      Path prefix;
      collect(model, prefix, paths);
      Path target = paths[pick(paths.size())];
      std::size_t kind = pick(4);
      if (kind == 0) target.push_back("fresh");
      PatchEntry e{dotted(target), std::nullopt};
      bool valid = true;
      if (kind == 3) {
        model_remove(model, target);
      } else {
        e.value = values[pick(std::size(values))];
        valid = model_set(model, target, *e.value);
      }
      SCOPED_TRACE(std::string(e.value ? "set " : "remove ") + e.path +
                   (e.value ? " = " + e.value->dump() : ""));
      auto r = patch_yaml(file, {e});
      std::string out = tv4::test::read_file(file);
      if (!valid) {
        EXPECT_FALSE(r);
        EXPECT_EQ(out, original);
        continue;
      }
      ASSERT_TRUE(r) << r.error().message();
      auto view = tv4::config_editor::parse_yaml_value(out);
      ASSERT_TRUE(view) << out;
      EXPECT_TRUE(tv4::patch_merge::deep_equal(*view, model))
          << "got " << view->dump() << "\nwant " << model.dump() << "\n"
          << out;
      if (target.front() != "model") {
        EXPECT_EQ(out.find("# main model") != std::string::npos,
                  std::string_view(original).find("# main model") != std::string_view::npos)
            << out;
      }
    }
  }
}

}  // namespace
