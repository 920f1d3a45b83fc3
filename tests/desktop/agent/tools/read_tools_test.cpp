// The folder tools: listing with depth, pattern, caps and protected
// placeholders; the breadth-first name search with its personal counts,
// match cap and deadline; the name matcher and the dispatcher.
#include "agent/tools/read_tools.hpp"

#include <gtest/gtest.h>

#include "agent/confirm/decisions.hpp"
#include "agent/redact/redact.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tv4::agent::contract;
using namespace tv4::agent::prepare;
using namespace tv4::agent::tools;

TEST(WildcardMatch, Table) {
  const struct {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"*.md", "README.MD", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*", "", true},
      {"", "", true},
      {"", "x", false},
      {"*a*b", "xxaxxb", true},
      {"*a*b", "xxaxxbx", false},
      {"ÄR*", "ärger", true},
      {"[a]", "a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tv4::agent::tools::fs_tools::wildcard_match(c.pattern, c.text), c.want) << c.pattern;
}

class ReadToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(dir_.path()) / "home";
    for (const auto* d :
         {"Documents/deep", ".ssh", "proj/src", "proj/node_modules", "big", "wide/a", "wide/b", "wide/c"}) {
      fs::create_directories(home_ / d);
    }
    for (const auto* f : {"Documents/plan.md", "Documents/deep/plan.md", ".ssh/config", "proj/b.md",
                          "proj/A.md", "proj/src/plan.md", "proj/node_modules/plan.md", "plan.md"}) {
      tv4::test::write_file(home_ / f, "x");
    }
    ctx_.switches = {true, true, true};
    ctx_.policy.home = home_.string();
    ctx_.policy.personal_folders = {{1, (home_ / "Documents").string()}};
  }
  json run(const char* tool, json input) { return execute_read_tool({"c1", tool, std::move(input)}, ctx_); }
  std::string p(const char* rel) const { return (home_ / rel).string(); }
  // Results leave through redaction, which may mask parts of a random temp name.
  static json redacted(json v) {
    tv4::agent::redact::redact_json_value(v);
    return v;
  }

  tv4::test::TempDir dir_;
  fs::path home_;
  ReadCallContext ctx_;
};

TEST_F(ReadToolsTest, ListDirDepthPatternAndPlaceholders) {
  auto r = run("list_dir", {{"path", p("")}, {"depth", 1}});
  ASSERT_EQ(r["kind"], "dir_listing") << r.dump();
  std::vector<std::string> names;
  for (const auto& e : r["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{".ssh", "big", "Documents", "plan.md", "proj", "wide"}));
  EXPECT_EQ(r["entries"][0], (json{{"name", ".ssh"}, {"type", "dir"}, {"protected", true}}));
  EXPECT_EQ(r["entries"][3]["size"], 1);
  EXPECT_TRUE(r["entries"][3]["modified"].get<std::string>().ends_with("Z"));
  EXPECT_FALSE(r["personal"]);

  r = run("list_dir", {{"path", p("proj")}, {"depth", 2}, {"pattern", "*.MD"}});
  names.clear();
  for (const auto& e : r["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"A.md", "b.md", "node_modules/plan.md", "src/plan.md"}));
  EXPECT_TRUE(run("list_dir", {{"path", p("Documents")}, {"depth", 1}})["personal"]);

  const struct {
    json input;
    const char* code;
  } bad[] = {
      {{{"path", p("")}, {"depth", 3}}, "bad_args"},
      {{{"path", p("")}}, "bad_args"},
      {{{"path", p("")}, {"depth", 1}, {"pattern", std::string(65, 'a')}}, "bad_args"},
      {{{"path", p(".ssh")}, {"depth", 1}}, "protected_path"},
      {{{"path", p("plan.md")}, {"depth", 1}}, "not_a_directory"},
      {{{"path", p("none")}, {"depth", 1}}, "not_found"},
  };
  for (const auto& c : bad) EXPECT_EQ(run("list_dir", c.input)["code"], c.code) << c.input.dump();
}

TEST_F(ReadToolsTest, ListDirCaps) {
  for (int i = 0; i < 250; ++i) tv4::test::write_file(home_ / "big" / fmt::format("f{:03}", i), "");
  // Straight to the tool: the dispatcher would fit the long listing to the result budget.
  auto r = list_dir({{"path", p("big")}, {"depth", 1}}, ctx_);
  EXPECT_EQ(r["entries"].size(), 200u);
  EXPECT_TRUE(r["truncated"]);
  for (const char* sub : {"a", "b", "c"}) {
    for (int i = 0; i < 150; ++i) tv4::test::write_file(home_ / "wide" / sub / fmt::format("f{:03}", i), "");
  }
  r = list_dir({{"path", p("wide")}, {"depth", 2}}, ctx_);
  EXPECT_EQ(r["entries"].size(), 400u);
  EXPECT_TRUE(r["truncated"]);
}

TEST_F(ReadToolsTest, ListDirSortsByFullyLowerCasedNames) {
  fs::create_directories(home_ / "sorted/Zeta");
  for (const char* f : {"\u00E4a.md", "\u00C4z.md", "B.md", "a.md", "c.md"}) {
    tv4::test::write_file(home_ / "sorted" / f, "");
  }
  auto r = list_dir({{"path", p("sorted")}, {"depth", 1}}, ctx_);
  std::vector<std::string> names;
  for (const auto& e : r["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"a.md", "B.md", "c.md", "Zeta", "\u00E4a.md", "\u00C4z.md"}));
  EXPECT_EQ(r["entries"][3]["type"], "dir");
  EXPECT_EQ(r["entries"][0]["size"], 0);
}

TEST_F(ReadToolsTest, FindFilesBreadthFirstPersonalAndCaps) {
  auto r = run("find_files", {{"name", "plan.md"}, {"roots", {p("")}}});
  ASSERT_EQ(r["kind"], "file_matches") << r.dump();
  // Breadth first; node_modules is never entered; Documents only counted.
  EXPECT_EQ(r["matches"], redacted(json{p("plan.md"), p("proj/src/plan.md")}));
  EXPECT_EQ(r["personal_hits"], (json{{{"folder", "documents"}, {"count", 2}}}));
  EXPECT_FALSE(r["truncated"]);
  EXPECT_FALSE(r["timed_out"]);

  ctx_.granted_folders = {p("Documents")};
  r = run("find_files", {{"name", "plan.md"}, {"roots", {p("Documents")}}});
  EXPECT_EQ(r["matches"], redacted(json{p("Documents/plan.md")}));
  EXPECT_EQ(r["personal_hits"], (json{{{"folder", "documents"}, {"count", 1}}}));

  for (int i = 0; i < 60; ++i) tv4::test::write_file(home_ / "big" / fmt::format("m{:02}.log", i), "");
  r = run("find_files", {{"name", "*.log"}, {"roots", {p("big")}}, {"kind", "file"}});
  EXPECT_EQ(r["matches"].size(), 50u);
  EXPECT_TRUE(r["truncated"]);
  ctx_.granted_folders.clear();
  r = run("find_files", {{"name", "*"}, {"roots", {p("")}}, {"kind", "dir"}});
  EXPECT_EQ(r["matches"].size(), 8u) << r.dump();
  EXPECT_EQ(r["personal_hits"], (json{{{"folder", "documents"}, {"count", 2}}}));

  ctx_.deadline = std::chrono::steady_clock::now();
  r = run("find_files", {{"name", "*"}, {"roots", {p("")}}});
  EXPECT_TRUE(r["timed_out"]);
  EXPECT_FALSE(r["truncated"]);

  const struct {
    json input;
    const char* message;
  } bad[] = {
      {json::object(), "name: a name pattern is required"},
      {{{"name", "x"}, {"kind", "link"}}, "kind: file, dir or any"},
      {{{"name", "x"}, {"roots", json::array({"/", "/", "/", "/", "/"})}},
       "roots: up to 4 absolute folder paths"},
      {{{"name", "x"}, {"roots", json::array({1})}}, "roots: absolute folder paths"},
  };
  for (const auto& c : bad) EXPECT_EQ(run("find_files", c.input)["message"], c.message) << c.input.dump();
  EXPECT_EQ(run("find_files", {{"name", "x"}, {"roots", {p(".ssh")}}})["code"], "protected_path");
}

TEST_F(ReadToolsTest, DispatcherRefusesUnknownAndUnbuiltTools) {
  EXPECT_EQ(run("rm_rf", json::object())["code"], "unknown_tool");
  EXPECT_EQ(run("edit_config", json::object())["code"], "not_implemented");
}

}  // namespace
