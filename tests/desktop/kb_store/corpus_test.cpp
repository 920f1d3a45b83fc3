#include "kb_store/corpus.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tv4::kb_store {
namespace {

constexpr std::string_view kOneGuide = R"([{
  "doc_id": "kb-ide-demo", "slug": "ide/demo", "category": "ide", "target_app": "demo",
  "extra": {"ignored": true},
  "locales": {
    "zh": {"title": "演示", "config_rows": [["地址", "http://127.0.0.1:15790/openai/v1"]]},
    "en": {"title": "Demo", "description": "d", "quick_answer": "q", "steps": "1. s", "note": 1},
    "ru": {"title": "Демо"}
  }
}])";

TEST(KbCorpus, ParsesRequiredKeysAndDefaultsTheRest) {
  auto parsed = parse_corpus(kOneGuide);
  ASSERT_TRUE(parsed);
  ASSERT_EQ(parsed->size(), 1u);
  const auto& e = (*parsed)[0];
  EXPECT_EQ(e.doc_id, "kb-ide-demo");
  EXPECT_FALSE(e.blueprint_id);
  EXPECT_TRUE(e.keywords.empty());
  EXPECT_EQ(e.locales.zh.config_rows,
            (std::vector<KbConfigRow>{{"地址", "http://127.0.0.1:15790/openai/v1"}}));
  EXPECT_EQ(e.locales.en.steps, "1. s");
  EXPECT_EQ(e.locales.ru.title, "Демо");
  EXPECT_EQ(e.locales.ru.description, "");
  EXPECT_TRUE(e.locales.ru.config_rows.empty());
}

TEST(KbCorpus, AnyFaultEmptiesTheWholeDocument) {
  auto with = [](std::string_view from, std::string_view to) {
    std::string s(kOneGuide);
    auto pos = s.find(from);
    EXPECT_NE(pos, std::string::npos) << from;
    return s.replace(pos, from.size(), to);
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"row of three", with(R"(["地址", "http)", R"(["地址", "x", "http)")},
      {"row of one", with(R"(["地址", "http://127.0.0.1:15790/openai/v1"])", R"(["地址"])")},
      {"row not strings", with(R"(["地址", "http://127.0.0.1:15790/openai/v1"])", R"(["地址", 1])")},
      {"missing language", with(R"("ru": {"title": "Демо"})", R"("ja": {"title": "Демо"})")},
      {"missing title", with(R"({"title": "Демо"})", R"({"description": "Демо"})")},
      {"missing slug", with(R"("slug": "ide/demo",)", "")},
      {"blueprint a number", with(R"("target_app": "demo",)", R"("target_app": "demo", "blueprint_id": 3,)")},
      {"keywords a string", with(R"("target_app": "demo",)", R"("target_app": "demo", "keywords": "ide",)")},
      {"steps a list", with(R"("steps": "1. s")", R"("steps": ["1. s"])")},
      {"not an array", R"({"doc_id": "kb-ide-demo"})"},
      {"broken text", "[{"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_corpus(text)) << name;
  EXPECT_TRUE(
      parse_corpus(with(R"("target_app": "demo",)", R"("target_app": "demo", "blueprint_id": null,)")));
}

TEST(KbCorpus, SlugPriorityIsExactOnTheFullSlug) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"getting-started/claude-code-tutorial", 100},
      {"ide/cursor", 98},
      {"ide/zed", 91},
      {"reference/troubleshooting", 75},
      {"ide/acp", 0},
      {"IDE/cursor", 0},
      {"cursor", 0},
      {"ide/cursor ", 0},
  };
  for (const auto& [slug, prio] : cases) EXPECT_EQ(slug_priority(slug), prio) << slug;
}

TEST(KbCorpus, LanguageRulePicksOneOfThreeVersions) {
  KbCorpusEntry e;
  e.locales.zh.title = "zh";
  e.locales.en.title = "en";
  e.locales.ru.title = "ru";
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"ja", "en"},    {"ko", "en"}, {"fr", "en"}, {"en-US", "en"}, {"zh-TW", "zh"},
      {"zh-hk", "zh"}, {"zh", "zh"}, {"ru", "ru"}, {"", "zh"},
  };
  for (const auto& [lang, want] : cases) EXPECT_EQ(kb_store::localized_text(e, lang).title, want) << lang;
}

TEST(KbDenylist, NormalisesKeys) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"  KB-IDE-Codex \t", "kb-ide-codex"},
      {"kb ide  codex", "kb-ide-codex"},
      {"kb__ide_\u3000_codex", "kb-ide-codex"},
      {"Top Up", "top-up"},
      {"top  -up", "top--up"},
      {"\u212Ab-ide-codex", "kb-ide-codex"},  // KELVIN SIGN lowers to k
      {"ÜBER_Straße", "über-straße"},
      {" \u00A0 ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_denylist_key(in), out) << in;
}

TEST(KbDenylist, DeniesByIdOrByTaggedKeyword) {
  auto denylist = parse_denylist(R"({"_comment": "x", "slugs": ["kb-ide-codex", "KB Gone", "  "],
                                     "tags": ["top-up", "billing"]})");
  ASSERT_TRUE(denylist);
  EXPECT_EQ(denylist->slugs.size(), 2u);
  std::vector<KbCorpusEntry> entries(4);
  entries[0].doc_id = "kb-ide-cline";
  entries[0].keywords = {"cline", "ide"};
  entries[1].doc_id = "kb-usage-topup";
  entries[1].keywords = {"Top Up"};
  entries[2].doc_id = "kb-usage-topup2";
  entries[2].keywords = {"top_up"};
  entries[3].doc_id = "kb-usage-spaced";
  entries[3].keywords = {"top  -up"};
  const std::vector<std::pair<const char*, bool>> cases = {
      {"kb-ide-codex", true},      {" KB IDE CODEX ", true},  {"kb__ide___codex", true},
      {"kb-ide-codex-cli", false}, {"kb-ide-code", false},    {"kb-ide-cline", false},
      {"kb-usage-topup", true},    {"kb-usage-topup2", true}, {"kb-usage-spaced", false},
      {"KB-USAGE-TOPUP", false},  // keywords count only for the exact id
      {"kb-gone", true},           {"kb-unknown", false},
  };
  for (const auto& [id, denied] : cases) EXPECT_EQ(is_partner_denied(id, entries, *denylist), denied) << id;
  EXPECT_FALSE(parse_denylist(R"({"slugs": []})"));
  EXPECT_FALSE(parse_denylist(R"({"slugs": [1], "tags": []})"));
}

TEST(KbDenylist, BuiltInContractLoads) {
  EXPECT_TRUE(is_partner_denied("kb-ide-codex"));
  EXPECT_TRUE(is_partner_denied("kb-usage-cost-optimization"));
  EXPECT_FALSE(is_partner_denied("kb-ide-cline"));
  EXPECT_EQ(partner_denylist().slugs.size(), 15u);
  EXPECT_EQ(partner_denylist().tags.size(), 11u);
}

TEST(KbCorpus, ConcurrentFirstCallersShareOneList) {
  std::vector<const KbCorpusEntry*> seen(8);
  std::vector<std::size_t> sizes(8);
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&, i] {
        auto list = corpus();
        seen[i] = list.data();
        sizes[i] = list.size();
      });
  }
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(sizes[i], sizes[0]);
  }
  EXPECT_EQ(corpus().data(), seen[0]);
}

}  // namespace
}  // namespace tv4::kb_store
