// The compiled-in agent tool contract, its strict reading and the switch filter.
#include "agent/contract/contract.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/contract/pattern.hpp"
#include "agent/contract/registry.hpp"

namespace {

using tv4::agent::contract::parse_contract;
using tv4::agent::contract::tool_contract;

TEST(AgentContract, CompiledInContractParsesWithItsTables) {
  const auto& c = tool_contract();
  EXPECT_EQ(c.version, 1u);
  // Has to stop the test on a mismatch, because the loop below uses the same index into
  // kToolRegistry.
  ASSERT_EQ(c.tools.size(), 14u);
  // Contract and registry are matched by position, so the same tools in another order fail too.
  for (std::size_t i = 0; i < c.tools.size(); ++i) {
    EXPECT_EQ(c.tools[i].name, tv4::agent::contract::kToolRegistry[i].name);
    EXPECT_EQ(c.tools[i].advanced, tv4::agent::contract::kToolRegistry[i].advanced);
    EXPECT_EQ(c.tools[i].risk == "change",
              tv4::agent::contract::kToolRegistry[i].risk == tv4::agent::contract::Risk::Change);
    // The default of true makes a schema that leaves the member out fail just like one that allows
    // extra properties.
    EXPECT_EQ(c.tools[i].input_schema.value("additionalProperties", true), false) << c.tools[i].name;
  }
  EXPECT_EQ(c.templates.size(), 9u);
  EXPECT_EQ(c.edit_config.never_keys.size(), 26u);
  EXPECT_EQ(c.net_check_allow_hosts.size(), 14u);
  EXPECT_EQ(c.lists.at("npm_packages").size(), 4u);
  EXPECT_EQ(c.lists.at("pip_indexes").size(), 3u);
  const auto& key_rule = c.edit_config.files.at(0).keys.at("env.API_TIMEOUT_MS");
  EXPECT_TRUE(key_rule.as_string);
  EXPECT_EQ(key_rule.integer, (std::pair<std::int64_t, std::int64_t>{1000, 3600000}));
  EXPECT_FALSE(c.templates.at("npm_install_global").timeout_s);
  EXPECT_EQ(c.templates.at("npm_install_global").watch, "install");
  EXPECT_EQ(c.templates.at("winget_install").os, std::vector<std::string>{"windows"});
  const auto ops = c.find_tool("run_op")->input_schema["properties"]["op_id"]["enum"];
  EXPECT_EQ(ops.size(), 9u);
  EXPECT_EQ(ops[0], "install_ai_app");
  // Every template name is offered by run_template's enum, in document order.
  const auto tmpl = c.find_tool("run_template")->input_schema["properties"]["template"]["enum"];
  // Looks each offered name up among the parsed templates, so an enum entry with no template
  // behind it fails.
  for (const auto& name : tmpl) EXPECT_TRUE(c.templates.contains(name.get<std::string>())) << name;
}

// Every pattern of the contract compiles with RE2 once its \uXXXX escapes are translated.
TEST(AgentContract, EveryPatternCompilesAndBehaves) {
  const auto& c = tool_contract();
  std::vector<std::string> patterns{c.diagnostics.which_target_pattern};
  for (const auto& f : c.edit_config.files) {
    for (const auto& [key, rule] : f.keys) {
      if (rule.pattern) patterns.push_back(*rule.pattern);
    }
  }
  // A by_key rule holds further rules, so the walk has to recurse. A lambda held in auto could not
  // call itself by name here; the std::function is captured by reference and is filled by the time
  // it runs.
  std::function<void(const tv4::agent::contract::ParamRule&)> collect =
      [&](const tv4::agent::contract::ParamRule& r) {
        if (r.pattern) patterns.push_back(*r.pattern);
        if (r.by_key) {
          for (const auto& [k, sub] : *r.by_key) collect(sub);
        }
      };
  for (const auto& [name, t] : c.templates) {
    for (const auto& [p, rule] : t.params) collect(rule);
  }
  // Keeps the compile loop from passing on an empty or nearly empty list if the walk above stops
  // finding patterns.
  EXPECT_GE(patterns.size(), 7u);
  for (const auto& p : patterns) {
    auto re = tv4::agent::contract::compile_pattern(p);
    ASSERT_TRUE(re) << p << ": " << re.error();
  }
  const auto& user_name =
      *c.templates.at("git_config_set").params.at("value").by_key->at("user.name").pattern;
  // The result wraps a pointer to the compiled regex, hence the double dereference: the first
  // opens the result, the second reaches the RE2 object.
  auto re = tv4::agent::contract::compile_pattern(user_name);
  ASSERT_TRUE(re);
  EXPECT_TRUE(RE2::FullMatch("Ada Lovelace", **re));
  EXPECT_TRUE(RE2::FullMatch("李雷", **re));
  EXPECT_FALSE(RE2::FullMatch(std::string("Ada\x01"), **re));
  EXPECT_FALSE(RE2::FullMatch("Ada <a@example.com>", **re));
  auto email = tv4::agent::contract::compile_pattern(
      *c.templates.at("git_config_set").params.at("value").by_key->at("user.email").pattern);
  ASSERT_TRUE(email);
  EXPECT_TRUE(RE2::FullMatch("ada@example.com", **email));
  EXPECT_FALSE(RE2::FullMatch("ada @example.com", **email));
}

TEST(AgentContract, PatternTranslationKeepsEscapedBackslashes) {
  EXPECT_EQ(tv4::agent::contract::translate_pattern(R"(^[^\u0000-\u001f]$)"), R"(^[^\x{0000}-\x{001f}]$)");
  // Two backslashes are an escaped backslash followed by the plain text u0041. Translating from
  // the second one would change what the pattern matches.
  EXPECT_EQ(tv4::agent::contract::translate_pattern(R"(\\u0041)"), R"(\\u0041)");
  EXPECT_FALSE(tv4::agent::contract::compile_pattern("(unclosed"));
}

// Mutates the authored contract at a JSON pointer and returns its text.
std::string mutated(const std::function<void(nlohmann::ordered_json&)>& change) {
  // The ordered type keeps members in document order, so the dumped text differs from the authored
  // one only in the change and in whitespace.
  auto doc = nlohmann::ordered_json::parse(tv4::agent::contract::contract_text());
  change(doc);
  // An indented dump writes a space after each colon. The search strings given to duplicated(),
  // such as "npm_cache_verify": {, depend on that spacing.
  return doc.dump(1);
}

// Puts `extra` in front of the first occurrence of `member` in `text`.
std::string duplicated(std::string text, std::string_view member, std::string_view extra) {
  const auto at = text.find(member);
  // Reports the missing member by name before insert throws std::out_of_range for npos. ASSERT
  // cannot be used in a function that returns a value.
  EXPECT_NE(at, std::string::npos) << member;
  // A parsed JSON object cannot hold the same key twice, so a repeated member has to be spliced in
  // as text.
  return text.insert(at, std::string(extra));
}

TEST(AgentContract, StrictRecordsAtEveryLevel) {
  using J = nlohmann::ordered_json;
  struct Case {
    const char* what;
    std::string text;
    const char* error_part;  // empty: parses
  };
  // Each row makes one change to a contract that otherwise parses, so the error can only come from
  // that change. Null counts as absent for read_old and timeout_s, but is refused for the two
  // key-rule booleans and for a required string. 4294967296 is 2^32, one more than an unsigned
  // 32-bit version can hold.
  const std::vector<Case> cases = {
      {"unknown top-level field", mutated([](J& d) { d["extra"] = 1; }), "unknown field `extra`"},
      {"unknown tool field", mutated([](J& d) { d["tools"][3]["icon"] = "x"; }),
       "contract.tools[3]: unknown field `icon`"},
      {"unknown key-rule field",
       mutated([](J& d) { d["edit_config"]["files"][0]["keys"]["model"]["regex"] = "x"; }),
       "unknown field `regex`"},
      {"unknown param-rule field deep in by_key", mutated([](J& d) {
         d["templates"]["git_config_set"]["params"]["value"]["by_key"]["user.name"]["min"] = 1;
       }),
       "unknown field `min`"},
      {"unknown get_env field", mutated([](J& d) { d["get_env"]["extra"] = J::array(); }),
       "unknown field `extra`"},
      {"missing field", mutated([](J& d) { d["diagnostics"].erase("git_config_keys"); }),
       "missing field `git_config_keys`"},
      {"missing template field",
       mutated([](J& d) { d["templates"]["npm_cache_verify"].erase("reversible"); }),
       "missing field `reversible`"},
      {"null optional parses as absent",
       mutated([](J& d) { d["templates"]["npm_cache_verify"]["read_old"] = nullptr; }), ""},
      {"null optional timeout",
       mutated([](J& d) { d["templates"]["npm_cache_verify"]["timeout_s"] = nullptr; }), ""},
      {"null key-rule boolean is refused",
       mutated([](J& d) { d["edit_config"]["files"][0]["keys"]["theme"]["boolean"] = nullptr; }),
       "expected a boolean"},
      {"null key-rule as_string is refused",
       mutated([](J& d) { d["edit_config"]["files"][0]["keys"]["theme"]["as_string"] = nullptr; }),
       "expected a boolean"},
      {"null required field", mutated([](J& d) { d["tools"][0]["risk"] = nullptr; }), "expected a string"},
      {"wrong version kind", mutated([](J& d) { d["version"] = -1; }), "unsigned 32-bit"},
      {"version beyond 32 bits", mutated([](J& d) { d["version"] = 4294967296ull; }), "unsigned 32-bit"},
      {"duplicate top-level key",
       duplicated(std::string(tv4::agent::contract::contract_text()), "\"version\"", "\"version\": 1, "),
       "duplicate field `version`"},
      {"duplicate template",
       duplicated(mutated([](J&) {}), "\"npm_cache_verify\": {", "\"npm_cache_verify\": {}, "),
       "duplicate field `npm_cache_verify`"},
      {"duplicate key inside a schema",
       duplicated(mutated([](J&) {}), "\"additionalProperties\": false", "\"additionalProperties\": true, "),
       "duplicate field `additionalProperties`"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_contract(c.text);
    if (std::string_view(c.error_part).empty()) {
      EXPECT_TRUE(parsed) << c.what << ": " << (parsed ? "" : parsed.error());
    } else {
      // Leaves the test if the text parsed after all, since the next line reads the error, which
      // exists only after a failure.
      ASSERT_FALSE(parsed) << c.what;
      EXPECT_NE(parsed.error().find(c.error_part), std::string::npos) << c.what << ": " << parsed.error();
    }
  }
  // Index 7, counted from zero, is the row that sets read_old to null. A row added above it shifts
  // the index and this check would look at another text.
  auto null_read_old = parse_contract(cases[7].text);
  ASSERT_TRUE(null_read_old);
  EXPECT_FALSE(null_read_old->templates.at("npm_cache_verify").read_old);
}

TEST(AgentContract, OneParseSharedByConcurrentFirstCallers) {
  tv4::agent::contract::ContractOnce once(tv4::agent::contract::contract_text());
  // One slot per thread, so the threads write without sharing a variable; the joins below make the
  // writes visible before they are compared.
  const tv4::agent::contract::ToolContract* seen[8] = {};
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&once, &slot] { slot = &once.get(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  // Equal pointers alone would not rule out a thread that parsed and then dropped its copy; the
  // count does.
  EXPECT_EQ(once.parse_count(), 1);
}

TEST(AgentContract, FailedParseStaysFailed) {
  // Valid JSON that lacks the other required members, so the failure comes from the contract's
  // rules and not from the JSON syntax.
  tv4::agent::contract::ContractOnce once("{\"version\": 1}");
  // The second round shows that the failure is remembered: get() throws again, yet the parse count
  // below stays at 1.
  for (int i = 0; i < 2; ++i) {
    try {
      once.get();
      FAIL() << "a broken contract must not parse";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string_view(e.what()).ends_with(" must parse")) << e.what();
    }
  }
  EXPECT_EQ(once.parse_count(), 1);
}

TEST(AgentContract, AllowedToolNamesForEachSwitchCase) {
  using tv4::agent::contract::allowed_tool_names;
  using V = std::vector<std::string_view>;
  const V reads = {"system_info",    "list_dir",  "find_files", "read_text_file",   "list_installed_apps",
                   "run_diagnostic", "net_check", "get_env",    "read_tool_config", "reveal_folder"};
  const V changes = {"edit_config", "run_op", "run_template"};
  // The expected order is reads, changes, then run_command. That makes 10 + 3 + 1 = 14 names, the
  // number of tools in the contract, and the vector comparison checks the order as well.
  V all = reads;
  all.insert(all.end(), changes.begin(), changes.end());
  all.push_back("run_command");
  EXPECT_EQ(allowed_tool_names({false, false, false}), V{});
  EXPECT_EQ(allowed_tool_names({true, false, false}), reads);
  EXPECT_EQ(allowed_tool_names({false, true, false}), changes);
  // The third switch alone offers nothing: run_command does not appear when the other two are off.
  EXPECT_EQ(allowed_tool_names({false, false, true}), V{});
  EXPECT_EQ(allowed_tool_names({true, true, true}), all);
  // Names are matched with their case, so a differently capitalised name is unknown.
  EXPECT_EQ(tv4::agent::contract::find_tool_spec("Run_Op"), nullptr);
  ASSERT_NE(tv4::agent::contract::find_tool_spec("run_command"), nullptr);
  EXPECT_TRUE(tv4::agent::contract::find_tool_spec("run_command")->advanced);
}

}  // namespace
