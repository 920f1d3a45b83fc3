// The whole built-in guide corpus in partner form: no prose line names a
// vendor domain afterwards, and a second pass changes nothing.
#include <gtest/gtest.h>

#include "kb_store/corpus.hpp"
#include "partner_mode/contracts.hpp"
#include "partner_mode/text_rewrite.hpp"
#include "text/unicode_case.hpp"

#include <cctype>

namespace {

namespace pm = tv4::partner_mode;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  out.push_back(text.substr(start));
  return out;
}

bool names_domain(std::string_view line) {
  for (std::string_view d : {"tolvane.com"}) {
    for (std::size_t at = line.find(d); at != std::string_view::npos; at = line.find(d, at + 1)) {
      const bool left = at == 0 || !std::isalnum(static_cast<unsigned char>(line[at - 1]));
      const std::size_t end = at + d.size();
      const bool right = end == line.size() || !(std::isalnum(static_cast<unsigned char>(line[end])) ||
                                                 line[end] == '-' || line[end] == '_');
      if (left && right) return true;
    }
  }
  return false;
}

TEST(PartnerCorpus, NoProseLineNamesTheVendorAndASecondPassIsANoOp) {
  for (const auto& e : tv4::kb_store::corpus()) {
    const std::pair<const tv4::kb_store::KbLocaleData*, const char*> locales[] = {
        {&e.locales.zh, "zh"}, {&e.locales.en, "en"}, {&e.locales.ru, "ru"}};
    for (const auto& [d, lang] : locales) {
      const pm::PartnerRewriteContext ctx{"relay.example.test", "https://relay.example.test/claude",
                                          "https://relay.example.test/v1", lang};
      for (const std::string* text : {&d->title, &d->description, &d->quick_answer, &d->steps}) {
        const std::string once = pm::strip_partner_text(*text, ctx);
        EXPECT_EQ(pm::strip_partner_text(once, ctx), once) << e.doc_id << " " << lang;
        const auto lines = lines_of(once);
        const auto code = pm::classify_lines(lines);
        for (std::size_t i = 0; i < lines.size(); ++i) {
          if (!code[i]) {
            EXPECT_FALSE(names_domain(tv4::text::unicode_lower(lines[i])))
                << e.doc_id << " " << lang << ": " << lines[i];
          }
        }
      }
    }
  }
}

}  // namespace
