// Random single edits on every corpus document, checked against a model of
// what the edit means on the document's values: the edited key holds the new
// value (or is gone) and every other value is unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "config_editor/patch_toml.hpp"
#include "config_editor/values.hpp"
#include "patch_merge/patch_merge.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tv4::config_editor;
using nlohmann::json;
using Path = std::vector<std::string>;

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
  for (const auto& seg : p) {
    if (!out.empty()) out += '.';
    bool bare = std::all_of(seg.begin(), seg.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
    if (bare) {
      out += seg;
      continue;
    }
    out += '"';
    for (char c : seg) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

void model_set(json& doc, const Path& p, const json& v) {
  json* cur = &doc;
  for (std::size_t k = 0; k + 1 < p.size(); ++k) {
    if (!cur->contains(p[k]) || !(*cur)[p[k]].is_object()) (*cur)[p[k]] = json::object();
    cur = &(*cur)[p[k]];
  }
  json& slot = (*cur)[p.back()];
  if (v.is_object() && slot.is_object()) {
    for (const auto& [k, m] : v.items()) slot[k] = m;
  } else {
    slot = v;
  }
}

void model_remove(json& doc, const Path& p) {
  json* cur = &doc;
  for (std::size_t k = 0; k + 1 < p.size(); ++k) {
    if (!cur->contains(p[k]) || !(*cur)[p[k]].is_object()) return;
    cur = &(*cur)[p[k]];
  }
  cur->erase(p.back());
}

// Tables left empty: a table made only by dotted keys disappears with its last
// key, which the model cannot tell from a table with a header.
json without_empty_tables(const json& v) {
  if (!v.is_object()) return v;
  json out = json::object();
  for (const auto& [k, m] : v.items()) {
    json pruned = without_empty_tables(m);
    if (!(pruned.is_object() && pruned.empty())) out[k] = std::move(pruned);
  }
  return out;
}

TEST(PatchTomlProperty, RandomEditsChangeOnlyTheirKey) {
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const json values[] = {json("plain"),
                         json("with space and \"quotes\" \\ ünï"),
                         json(std::uint64_t{42}),
                         json(true),
                         json({"x", "y"}),
                         json::object({{"a", "x"}, {"b", std::uint64_t{1}}}),
                         json::array()};
  for (const auto& entry :
       fs::directory_iterator(fs::path(TV4_SOURCE_DIR) / "tests/core/config_editor/toml_corpus")) {
    const std::string original = tv4::test::read_file(entry.path());
    for (int round = 0; round < 60; ++round) {
      std::string text = original;
      json model = tv4::config_editor::parse_toml_value(text).value_or(json::object());
      // A few edits in a row on the same text.
      for (int step = 0; step < 3; ++step) {
        std::vector<Path> paths;
        Path prefix;
        collect(model, prefix, paths);
        std::erase_if(paths, [](const Path& p) {
          return std::any_of(p.begin(), p.end(), [](const auto& s) { return s.empty(); });
        });
        Path target;
        std::size_t kind = pick(4);
        if (paths.empty() || kind == 0) {
          target = paths.empty() ? Path{} : paths[pick(paths.size())];
          target.push_back("new_" + std::to_string(round));
          if (pick(2)) target.push_back("deeper");
        } else {
          target = paths[pick(paths.size())];
        }
        PatchEntry e;
        e.path = dotted(target);
        if (kind == 3) {
          model_remove(model, target);
        } else {
          e.value = values[pick(std::size(values))];
          model_set(model, target, *e.value);
        }
        SCOPED_TRACE(entry.path().filename().string() + " " + (e.value ? "set " : "remove ") + e.path);
        auto out = patch_toml_text(text, {e});
        ASSERT_TRUE(out) << out.error().message() << "\n" << text;
        auto view = tv4::config_editor::parse_toml_value(*out);
        ASSERT_TRUE(view) << *out;
        ASSERT_TRUE(tv4::patch_merge::deep_equal(without_empty_tables(*view), without_empty_tables(model)))
            << "got " << view->dump() << "\nwant " << model.dump() << "\n"
            << *out;
        text = *out;
      }
    }
  }
}

}  // namespace
