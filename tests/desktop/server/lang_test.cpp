#include "i18n/lang.hpp"

#include <gtest/gtest.h>

#include "server/replies.hpp"

namespace tv4::server {
namespace {

TEST(Lang, NormalizesToTheSixUiLanguages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "zh"},         {"   ", "zh"},      {"ZH_hant_TW", "zh-TW"},
      {"zh-Hans", "zh"},  {"zh-hk", "zh-TW"}, {"zh-hk-x", "zh"},
      {"Zh-Tw", "zh-TW"}, {"zh-mo", "zh-TW"}, {"zh_SG", "zh"},
      {"zhx", "zh"},      {" ja ", "ja"},     {"ja-JP", "ja"},
      {"ko", "ko"},       {"uk", "ru"},       {"kk", "ru"},
      {"be", "ru"},       {"uk-UA", "ru"},    {"ru_RU.UTF-8", "ru"},
      {"ka", "en"},       {"en-GB", "en"},    {"de", "en"},
      {"pt-BR", "en"},    {"C", "en"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(i18n::normalize_ui_lang(in), out) << "'" << in << "'";
}

TEST(Lang, ReducesToTheThreeReplyLanguages) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ko", "en"}, {"zh-mo", "zh"}, {"", "zh"}, {"ja", "en"}, {"ru", "ru"}, {"zh-TW", "zh"}, {"fr", "en"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(i18n::pick_reply_lang(in), out) << in;
}

TEST(Lang, LoginPromptGivesChineseToEveryLanguageButEnglishAndRussian) {
  EXPECT_TRUE(login_required_text("ja").starts_with("请先登录"));
  EXPECT_TRUE(login_required_text("ko").starts_with("请先登录"));
  EXPECT_TRUE(login_required_text("en-US").starts_with("Sign in to your free Tolvane account"));
  EXPECT_TRUE(login_required_text("uk").starts_with("Войдите"));
  EXPECT_TRUE(login_required_text("de").starts_with("Sign in"));
}

}  // namespace
}  // namespace tv4::server
