#include "i18n/lang.hpp"

#include <string>

namespace tv4::i18n {

std::string_view normalize_ui_lang(std::string_view text) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  std::string s(text);
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  if (s.empty()) return "zh";
  if (s == "zh-tw" || s == "zh-hk" || s == "zh-mo" || s.starts_with("zh-hant")) return "zh-TW";
  if (s.starts_with("zh")) return "zh";
  if (s.starts_with("ja")) return "ja";
  if (s.starts_with("ko")) return "ko";
  for (std::string_view p : {"ru", "uk", "kk", "be"})
    if (s.starts_with(p)) return "ru";
  return "en";
}

std::string_view pick_reply_lang(std::string_view text) {
  auto ui = normalize_ui_lang(text);
  if (ui == "zh" || ui == "zh-TW") return "zh";
  if (ui == "ru") return "ru";
  return "en";
}

}  // namespace tv4::i18n
