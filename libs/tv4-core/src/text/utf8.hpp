#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tv4::text {

// Bytes as UTF-8 text, each invalid sequence (its maximal valid prefix)
// replaced by U+FFFD, the way tools' output and file names are shown.
std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Offset of the first byte that does not start a well-formed sequence, or npos.
std::size_t invalid_utf8_offset(std::string_view bytes);

// At most `max_chars` characters of UTF-8 text: cut before the first byte
// that starts a character past them, so a character is never split.
std::string cut_chars(std::string_view s, std::size_t max_chars);

// Appends the UTF-8 form of a code point (the caller passes a valid one).
void append_utf8(std::string& out, std::uint32_t cp);

}  // namespace tv4::text
