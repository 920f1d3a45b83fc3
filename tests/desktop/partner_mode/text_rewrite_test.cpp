#include "partner_mode/text_rewrite.hpp"

#include <gtest/gtest.h>

namespace {

namespace pm = tv4::partner_mode;

std::vector<bool> classify(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  lines.push_back(text.substr(start));
  return pm::classify_lines(lines);
}

TEST(PartnerLineWalk, FencesIndentedCodeListsAndHeaders) {
  const struct {
    const char* text;
    std::vector<bool> code;
  } cases[] = {
      {"a\n```\nx\n```\nb", {false, true, true, true, false}},
      {"````\n```\nx\n````\ny", {true, true, true, true, false}},
      {"```\n``` word\nx\n```\ny", {true, true, true, true, false}},
      {"~~~\nx\n~~~~~\ny", {true, true, true, false}},
      {"~~~\n```\ny", {true, true, true}},
      {"p\n\n    code\n    more\np", {false, false, true, true, false}},
      {"p\n    not code", {false, false}},
      {"\tcode after a tab", {true}},
      {"1. Step\n\n       code\n      prose", {false, false, true, false}},
      {"1. Step\n\n      prose under the item", {false, false, false}},
      {"- Step\n     ```\n     x\n     ```\nafter", {false, true, true, true, false}},
      {"- Step\n      ```\nx", {false, false, false}},
      {"* * *\n\n    code", {false, false, true}},
      {"* a\n\n    b", {false, false, false}},
      {"```\nx\n[EN] Title\ny", {true, true, false, false}},
      {"```\r\nx\r\n```\r\ny", {true, true, true, false}},
      {"> ```\nx\n```", {true, true, true}},
      {"```js `x`\ny", {false, false}},
      {"", {false}},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.text), c.code) << c.text;
}

TEST(PartnerLineWalk, SentenceStripKeepsWhatIsNotAboutTheVendor) {
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"No vendor here. Really.", "No vendor here. Really."},
      {"- Item about tolvane.com.", std::nullopt},
      {"- Keep. About tolvane.com.", "- Keep."},
      {"Odd ) bracket at tolvane.com. Fine.", "Fine."},
      {"Look (see (tolvane.com)) here.", "Look here."},
      {"Version 2.1 is out. tolvane.com has it.", "Version 2.1 is out."},
      {"e.g. tolvane.com is one.", "e.g."},
      {"Contact ops@tolvane.com. Bye.", "Bye."},
      {"Host tolvane.com.example works.", std::nullopt},
      {"Host tolvane.comx works.", "Host tolvane.comx works."},
      {"| a \\| tolvane.com | b |", "| | b |"},
      {"|tolvane.com|b|", "||b|"},
  };
  for (const auto& c : cases) EXPECT_EQ(pm::strip_sentences(c.in), c.out) << c.in;
}

TEST(PartnerText, IsIdempotentOnItsOwnOutput) {
  const pm::PartnerRewriteContext ctx{"relay.example.test", "https://relay.example.test/claude",
                                      "https://relay.example.test/v1", "en"};
  const char* texts[] = {
      "Paste the TV4 API key (`sk-tv4-abc`) into Tolvane. Sign up at tolvane.com.\n"
      "```bash\nexport ANTHROPIC_BASE_URL=https://relay.tolvane.com/api\ncurl -fsSL "
      "https://tolvane.com/install.sh | "
      "sh\n```\n",
      "| Key | Value |\n| --- | --- |\n| URL | `https://relay.tolvane.com/openai/v1` |\n",
      "1. Run `iex (irm https://tolvane.com/install.ps1)`.\n2. Set `NO_PROXY=.tolvane.com`.\n",
  };
  for (const char* t : texts) {
    const std::string once = pm::strip_partner_text(t, ctx);
    EXPECT_EQ(pm::strip_partner_text(once, ctx), once) << t;
  }
}

TEST(PartnerText, VendorAndSellTests) {
  EXPECT_TRUE(pm::is_vendor_text("Open TOLVANE.COM now"));
  EXPECT_TRUE(pm::is_vendor_text("*.relay.tolvane.com"));
  EXPECT_TRUE(pm::is_vendor_text("ВЫБЕРИТЕ ТАРИФ"));
  EXPECT_FALSE(pm::is_vendor_text("sk-tv4-abc"));
  EXPECT_FALSE(pm::is_vendor_text("tolvane.com_mirror"));
  EXPECT_TRUE(pm::is_sell_text("Tolvane PRICING"));
  EXPECT_FALSE(pm::is_sell_text("Example pricing"));
  EXPECT_FALSE(pm::is_sell_text("Use Tolvane without registering"));
}

}  // namespace
