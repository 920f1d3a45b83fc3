#pragma once

#include <string>
#include <string_view>

namespace tv4::text {

// Without leading and trailing white space: the characters of Unicode's
// White_Space property (ASCII white space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) in UTF-8. Invalid
// bytes count as text, never as space.
std::string_view trim(std::string_view s);

// Empty, or white space only, by the rule of trim.
bool is_blank(std::string_view s);

// ASCII letters lowered; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// Equal but for the case of ASCII letters. Inline: it sits in header loops.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace tv4::text
