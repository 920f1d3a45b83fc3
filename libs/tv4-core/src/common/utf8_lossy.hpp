#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tv4 {

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// A path's native bytes as UTF-8 text, lossily.
inline std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

}  // namespace tv4
