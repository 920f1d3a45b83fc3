#pragma once

#include <string_view>

namespace tv4::i18n {

// One of "zh", "zh-TW", "ja", "ko", "ru", "en".
std::string_view normalize_ui_lang(std::string_view text);
// One of "zh", "ru", "en".
std::string_view pick_reply_lang(std::string_view text);

}  // namespace tv4::i18n
