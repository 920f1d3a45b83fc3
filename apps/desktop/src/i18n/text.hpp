#pragma once
// A value in each of the six UI languages, and the choice among them for a
// request's language tag.
#include <string_view>

#include "i18n/lang.hpp"

namespace tv4::i18n {

// Given in all six languages, or in three (Chinese, English, Russian): then
// Traditional Chinese reads the Chinese value and Japanese and Korean the
// English one. A text with any other fallback spells out all six.
template <class T>
struct Localized {
  T zh, zh_tw, en, ja, ko, ru;

  constexpr Localized(T in_zh, T in_zh_tw, T in_en, T in_ja, T in_ko, T in_ru)
      : zh(in_zh), zh_tw(in_zh_tw), en(in_en), ja(in_ja), ko(in_ko), ru(in_ru) {}
  constexpr Localized(T in_zh, T in_en, T in_ru) : Localized(in_zh, in_zh, in_en, in_en, in_en, in_ru) {}

  // The tag is read by normalize_ui_lang: empty is Chinese, unknown English.
  T pick(std::string_view lang) const {
    const std::string_view tag = normalize_ui_lang(lang);
    if (tag == "zh") return zh;
    if (tag == "zh-TW") return zh_tw;
    if (tag == "ja") return ja;
    if (tag == "ko") return ko;
    if (tag == "ru") return ru;
    return en;
  }
};

using Text = Localized<std::string_view>;

// Text{zh, en, ru}.pick(lang), for texts written at the call.
inline std::string_view pick_lang_text(std::string_view lang, std::string_view zh, std::string_view en,
                                       std::string_view ru) {
  return Text{zh, en, ru}.pick(lang);
}
// Text{zh, zh_tw, en, ja, ko, ru}.pick(lang).
inline std::string_view lang_text(std::string_view lang, std::string_view zh, std::string_view zh_tw,
                                  std::string_view en, std::string_view ja, std::string_view ko,
                                  std::string_view ru) {
  return Text{zh, zh_tw, en, ja, ko, ru}.pick(lang);
}

}  // namespace tv4::i18n
