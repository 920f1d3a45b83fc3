#pragma once

#include <string>
#include <string_view>

namespace tv4::text {

// Full Unicode lower-casing (ICU, root locale) of UTF-8 text; ill-formed
// bytes become U+FFFD.
std::string unicode_lower(std::string_view s);

}  // namespace tv4::text
