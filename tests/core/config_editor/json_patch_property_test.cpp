// Random sets and removals over realistic settings files: each edit leaves
// every byte outside the span it was meant to touch as it was, and the result
// reads back to the expected value.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "config_editor/json_patch.hpp"
#include "json/reader.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tv4::config_editor::PatchEntry;
using tv4::json::Value;
using Path = std::vector<std::string>;

// Builds a JSON Pointer from plain member names. '~' has to be escaped before '/', or the '~' of a
// new "~1" would be escaped again; with/slash becomes /with~1slash and til~de becomes /til~0de.
// Stepping by 2 skips the pair just written, without which the first loop would find its own '~'
// forever.
std::string pointer(const Path& path) {
  std::string out;
  for (std::string seg : path) {
    for (std::size_t at = 0; (at = seg.find('~', at)) != std::string::npos; at += 2) seg.replace(at, 1, "~0");
    for (std::size_t at = 0; (at = seg.find('/', at)) != std::string::npos; at += 2) seg.replace(at, 1, "~1");
    out += "/" + seg;
  }
  return out;
}

// Paths of every member reachable through first occurrences.
void collect(const Value& v, Path& at, std::vector<Path>& out) {
  for (const auto& m : v.members()) {
    // With duplicate names a pointer reaches only the first, so later ones are skipped by
    // comparing addresses. This needs m to be a reference, not a copy.
    if (v.find_member(m.name) != &m) continue;
    at.push_back(m.name);
    out.push_back(at);
    collect(m.value, at, out);
    at.pop_back();
  }
}

// Byte offsets into the text, with end exclusive.
struct Span {
  std::size_t begin, end;
};

// The part of the text an edit may change, worked out from the reader's
// positions: the old value, the tail of the object that receives a new
// member, or the stretch between the neighbours of a removed one.
std::optional<Span> edit_span(const Value& root, const Path& path, bool removal) {
  const Value* obj = &root;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto* m = obj->find_member(path[i]);
    const bool last = i + 1 == path.size();
    if (!m) {
      if (removal) return std::nullopt;
      const auto& ms = obj->members();
      // In {"a":1} a new member may change bytes 6 to 7, from the end of the last value through
      // the closing brace. An empty object may change as a whole.
      return Span{ms.empty() ? obj->begin() : ms.back().value.end(), obj->end()};
    }
    if (!last && m->value.is_object()) {
      obj = &m->value;
      continue;
    }
    // This also covers a path that runs through a non-object: setting below it replaces that value
    // with an object, so its span is the one that changes.
    if (!removal) return Span{m->value.begin(), m->value.end()};
    // Nothing exists below a non-object, so the removal must leave the text alone.
    if (!last) return std::nullopt;
    const auto& ms = obj->members();
    const std::size_t k = static_cast<std::size_t>(m - ms.data());
    // Removing b from {"a":1,"b":2} gives bytes 6 to 12: from the end of a's value up to the
    // closing brace, so the comma goes too. For the first member the span starts after the opening
    // brace.
    return Span{k == 0 ? obj->begin() + 1 : ms[k - 1].value.end(),
                k + 1 < ms.size() ? ms[k + 1].name_begin : obj->end() - 1};
  }
  return std::nullopt;
}

// Makes the same edit on a parsed value as an independent expectation. A removal stops quietly at
// a missing member, while a set creates the parents and turns any non-object on the way into an
// object.
void apply_to_model(json& model, const Path& path, const std::optional<json>& value) {
  json* node = &model;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (!value) {
      // Checked first because operator[] would insert the missing member.
      if (!node->is_object() || !node->contains(path[i])) return;
      if (i + 1 == path.size()) {
        node->erase(path[i]);
        return;
      }
      node = &(*node)[path[i]];
      continue;
    }
    json& child = (*node)[path[i]];
    if (i + 1 == path.size()) {
      child = *value;
    } else if (!child.is_object()) {
      child = json::object();
    }
    node = &child;
  }
}

const json& random_value(std::mt19937& rng) {
  static const json values[] = {
      "plain",
      "\xC3\xBCn\xC3\xAF\x63\xC3\xB8\x64\xC3\xA9 \xE2\x9C\x93 \xE4\xB8\xAD\xE6\x96\x87",
      "quote \" backslash \\ newline \n tab \t",
      42,
      -7,
      3.25,
      true,
      nullptr,
      json::array(),
      json::object(),
      json::parse(R"({"nested": {"k": [1, "two", {"x": null}]}, "b": []})"),
      json::parse("[1, [2, 3], {}]"),
  };
  // The distribution includes its upper bound, hence the minus one.
  return values[std::uniform_int_distribution<std::size_t>(0, std::size(values) - 1)(rng)];
}

TEST(PatchJsonProperty, EditsStayInTheirSpanAndGiveTheExpectedValue) {
  const fs::path dir = fs::path(TV4_SOURCE_DIR) / "tests/core/config_editor/corpus";
  std::vector<fs::path> files(fs::directory_iterator(dir), fs::directory_iterator{});
  // Directory order is unspecified; sorting lets the fixed seed repeat the same edits in each run.
  std::sort(files.begin(), files.end());
  ASSERT_GE(files.size(), 5u);
  std::mt19937 rng(7);
  // n must be at least 1, since n - 1 would wrap at zero; the choice of path below tests for an
  // empty list first.
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::string fresh_names[] = {"new",    "ANTHROPIC_AUTH_TOKEN", "with/slash",
                                     "til~de", "\xE6\x96\xB0",         "dotted.name"};

  for (const auto& file : files) {
    SCOPED_TRACE(file.filename().string());
    std::string text = tv4::test::read_file(file);
    // Each step edits the result of the one before, so the text drifts away from the corpus file.
    for (int step = 0; step < 300; ++step) {
      auto before = tv4::json::parse_jsonc(text);
      ASSERT_TRUE(before) << before.error();
      std::vector<Path> paths;
      Path at;
      collect(*before, at, paths);

      Path path = paths.empty() || pick(4) == 0 ? Path{} : paths[pick(paths.size())];
      const bool removal = pick(3) == 0;
      // Guarantees a non-empty path. Adding a new name below an existing member also produces
      // paths through scalars and arrays.
      if (path.empty() || pick(3) == 0) path.push_back(fresh_names[pick(std::size(fresh_names))]);
      if (!removal && pick(4) == 0) path.push_back(fresh_names[pick(std::size(fresh_names))]);
      const std::optional<json> value = removal ? std::nullopt : std::optional<json>(random_value(rng));
      const PatchEntry entry{pointer(path), value};
      SCOPED_TRACE(entry.path);

      auto after = tv4::config_editor::patch_json_text(text, std::vector{entry});
      ASSERT_TRUE(after) << after.error();

      const auto span = edit_span(*before, path, removal);
      if (!span) {
        EXPECT_EQ(*after, text);
      } else {
        // Keeps the prefix and suffix from overlapping, which could let both comparisons pass on a
        // text that had lost bytes.
        ASSERT_GE(after->size(), span->begin + (text.size() - span->end));
        EXPECT_EQ(after->substr(0, span->begin), text.substr(0, span->begin));
        EXPECT_EQ(after->substr(after->size() - (text.size() - span->end)), text.substr(span->end));
      }

      json model = tv4::json::to_nlohmann(*before);
      apply_to_model(model, path, value);
      auto reread = tv4::json::parse_jsonc(*after);
      ASSERT_TRUE(reread) << reread.error() << "\n" << *after;
      // The json type sorts its keys, so this compares values and not member order; the span
      // checks cover the position.
      ASSERT_EQ(tv4::json::to_nlohmann(*reread).dump(), model.dump());
      text = std::move(*after);
    }
  }
}

}  // namespace
