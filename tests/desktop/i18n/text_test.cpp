#include "i18n/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv4::i18n {
namespace {

struct Sentences {
  std::string_view opening, closing;
};

TEST(Text, SixAndThreeLanguageFormsFallBackByTheNormalisedTag) {
  const Text six{"zh", "tw", "en", "ja", "ko", "ru"};
  const Text three{"zh", "en", "ru"};
  struct Case {
    std::string tag;
    std::string_view from_six, from_three;
  };
  const std::vector<Case> cases = {
      {"", "zh", "zh"},      {" ZH_hans ", "zh", "zh"}, {"zh-TW", "tw", "zh"}, {"zh-hk", "tw", "zh"},
      {"ja-JP", "ja", "en"}, {"KO", "ko", "en"},        {"ru-RU", "ru", "ru"}, {"uk", "ru", "ru"},
      {"en-US", "en", "en"}, {"de", "en", "en"},        {"C", "en", "en"},     {"zh-hk-x", "zh", "zh"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(six.pick(c.tag), c.from_six) << "'" << c.tag << "'";
    EXPECT_EQ(lang_text(c.tag, "zh", "tw", "en", "ja", "ko", "ru"), c.from_six) << "'" << c.tag << "'";
    EXPECT_EQ(three.pick(c.tag), c.from_three) << "'" << c.tag << "'";
    EXPECT_EQ(pick_lang_text(c.tag, "zh", "en", "ru"), c.from_three) << "'" << c.tag << "'";
  }
}

TEST(Text, SentenceSetsAreChosenWhole) {
  constexpr Localized<Sentences> kSets{{"开", "合"}, {"open", "close"}, {"откр", "закр"}};
  for (const auto& [tag, opening, closing] :
       std::vector<std::tuple<std::string, std::string_view, std::string_view>>{
           {"zh-TW", "开", "合"}, {"ko", "open", "close"}, {"be", "откр", "закр"}}) {
    const Sentences s = kSets.pick(tag);
    EXPECT_EQ(s.opening, opening) << tag;
    EXPECT_EQ(s.closing, closing) << tag;
  }
}

}  // namespace
}  // namespace tv4::i18n
