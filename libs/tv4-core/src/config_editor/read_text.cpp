#include "config_editor/read_text.hpp"

#include <cerrno>

#include "fsio/fs.hpp"

namespace tv4::config_editor {

namespace {

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::expected<std::optional<std::string>, ConfigEditorError> read_utf8_file(
    const std::filesystem::path& path) {
  auto read = fsio::read_regular_file(path);
  if (!read) {
    if (read.error().code == ENOENT) return std::optional<std::string>();
    return std::unexpected(ConfigEditorError::io(std::move(read.error())));
  }
  std::string text = std::move(*read);
  if (!is_utf8(text)) {
    return std::unexpected(ConfigEditorError::io(fsio::IoError::custom(
        fsio::IoError::Kind::InvalidData, path.string() + " does not hold valid UTF-8")));
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace tv4::config_editor
