#include "partner_mode/contracts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "endpoints/endpoint_settings.hpp"
#include "text/unicode_case.hpp"

namespace {

using nlohmann::json;
namespace pm = tv4::partner_mode;

json shipped(std::string_view path) { return json::parse(pm::embedded_contract(path)); }

struct BadCase {
  const char* name;
  std::function<void(json&)> edit;
  const char* message;
};

TEST(PartnerContracts, SellLoaderRefusesEachBrokenRule) {
  const BadCase cases[] = {
      {"upper-case name", [](json& d) { d["names"] = {"Tolvane"}; },
       "contracts/relay_kb_sell_phrases.json: non-empty lowercase lists"},
      {"empty list", [](json& d) { d["sell_tails"] = json::array(); },
       "contracts/relay_kb_sell_phrases.json: non-empty lowercase lists"},
      {"missing list", [](json& d) { d.erase("not_sell"); },
       "contracts/relay_kb_sell_phrases.json: non-empty lowercase lists"},
      {"blank entry", [](json& d) { d["sell_phrases"].push_back(" \t"); },
       "contracts/relay_kb_sell_phrases.json: non-empty lowercase lists"},
      {"upper-case Cyrillic", [](json& d) { d["tv4_sell_words"].push_back("Цена"); },
       "contracts/relay_kb_sell_phrases.json: non-empty lowercase lists"},
  };
  for (const auto& c : cases) {
    json doc = shipped(pm::kSellContractPath);
    c.edit(doc);
    auto loaded = pm::load_sell_contract(doc.dump());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), c.message) << c.name;
  }
  auto broken = pm::load_sell_contract("{\"names\": [");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("contracts/relay_kb_sell_phrases.json must parse"))
      << broken.error();
  EXPECT_GT(broken.error().size(),
            std::string_view("contracts/relay_kb_sell_phrases.json must parse").size());
}

TEST(PartnerContracts, StripLoaderRefusesEachBrokenRule) {
  constexpr const char* lists = "contracts/partner_kb_strip_phrases.json: non-empty lowercase lists";
  constexpr const char* shape =
      "contracts/partner_kb_strip_phrases.json: each rewrite changes a non-empty one-line `from`";
  constexpr const char* brings = "contracts/partner_kb_strip_phrases.json: a rewrite brings in Tolvane / tv4";
  constexpr const char* keys =
      "contracts/partner_kb_strip_phrases.json: artifact_text_keys are non-empty keys";
  constexpr const char* segs =
      "contracts/partner_kb_strip_phrases.json: api_path_segments are lowercase path segments";
  const BadCase cases[] = {
      {"upper-case standalone", [](json& d) { d["standalone"].push_back("TV4 Pro"); }, lists},
      {"upper-case domain", [](json& d) { d["domains"].push_back("Example.test"); }, lists},
      {"empty domains", [](json& d) { d["domains"] = json::array(); }, lists},
      {"empty from",
       [](json& d) {
         d["rewrites"].push_back({{"from", ""}, {"to", "x"}});
       },
       shape},
      {"from equals to",
       [](json& d) {
         d["rewrites"].push_back({{"from", "same"}, {"to", "same"}});
       },
       shape},
      {"two-line to",
       [](json& d) {
         d["rewrites"].push_back({{"from", "a"}, {"to", "b\nc"}});
       },
       shape},
      {"two-line from",
       [](json& d) {
         d["rewrites"].push_back({{"from", "a\nb"}, {"to", "c"}});
       },
       shape},
      {"to names the product",
       [](json& d) {
         d["rewrites"].push_back({{"from", "the app"}, {"to", "Tolvane"}});
       },
       brings},
      {"to names the short form",
       [](json& d) {
         d["rewrites"].push_back({{"from", "relay"}, {"to", "tv4 relay"}});
       },
       brings},
      {"blank artifact key", [](json& d) { d["artifact_text_keys"].push_back(" "); }, keys},
      {"no artifact keys", [](json& d) { d["artifact_text_keys"] = json::array(); }, keys},
      {"segment with slash", [](json& d) { d["api_path_segments"].push_back("v1/chat"); }, segs},
      {"upper-case segment", [](json& d) { d["api_path_segments"].push_back("API"); }, segs},
  };
  for (const auto& c : cases) {
    json doc = shipped(pm::kStripContractPath);
    c.edit(doc);
    auto loaded = pm::load_strip_contract(doc.dump());
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error(), c.message) << c.name;
  }
  auto broken = pm::load_strip_contract("[1,");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("contracts/partner_kb_strip_phrases.json must parse"))
      << broken.error();
}

TEST(PartnerContracts, EmptyRewritesAndUnknownKeysLoad) {
  json doc = shipped(pm::kStripContractPath);
  doc["rewrites"] = json::array();
  doc["later_addition"] = {1, 2};
  auto loaded = pm::load_strip_contract(doc.dump());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->neutral_rewrites.empty());
}

TEST(PartnerContracts, NeutralRewritesAreThoseNamingNeitherForm) {
  json doc = shipped(pm::kStripContractPath);
  doc["rewrites"] = json::array({{{"from", "Tolvane key"}, {"to", "relay key"}},
                                 {{"from", "TV4 key"}, {"to", "relay key"}, {"script", "latin"}},
                                 {{"from", "tv4 key"}, {"to", "key"}},
                                 {{"from", "tolvane"}, {"to", "it"}, {"script", nullptr}}});
  auto loaded = pm::load_strip_contract(doc.dump());
  ASSERT_TRUE(loaded) << loaded.error();
  // "TV4" and "tolvane" are other spellings: exact case decides.
  EXPECT_EQ(loaded->neutral_rewrites, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(loaded->rewrites[1].script, pm::Script::Latin);
  EXPECT_EQ(loaded->rewrites[3].script, std::nullopt);
}

TEST(PartnerContracts, ShippedContractsKeepTheirInvariants) {
  const auto& strip = pm::strip_contract();
  const auto& sell = pm::sell_contract();
  EXPECT_EQ(sell.names, (std::vector<std::string>{"tolvane"}));
  EXPECT_EQ(strip.domains, (std::vector<std::string>{tv4::endpoints::endpoint_settings().vendor_domain}));
  // Applying the list in order never makes a new match for any entry.
  for (const auto& a : strip.rewrites) {
    for (const auto& b : strip.rewrites)
      EXPECT_EQ(a.to.find(b.from), std::string::npos) << a.to << " / " << b.from;
  }
}

TEST(PartnerContracts, ConcurrentFirstUseLoadsOneValue) {
  std::vector<std::thread> threads;
  std::vector<const pm::StripContract*> strips(8);
  std::vector<const pm::SellContract*> sells(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      strips[i] = &pm::strip_contract();
      sells[i] = &pm::sell_contract();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set(strips.begin(), strips.end()).size(), 1u);
  EXPECT_EQ(std::set(sells.begin(), sells.end()).size(), 1u);
}

TEST(PartnerContracts, UnicodeLowerCoversEveryScript) {
  EXPECT_EQ(tv4::text::unicode_lower("TV4 Тариф ÄÖ 中转"), "tv4 тариф äö 中转");
}

}  // namespace
