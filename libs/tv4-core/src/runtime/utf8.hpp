#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tv4::runtime {

// Bytes as UTF-8 text, each invalid sequence (its maximal valid prefix)
// replaced by U+FFFD, the way tools' output and file names are shown.
std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace tv4::runtime
