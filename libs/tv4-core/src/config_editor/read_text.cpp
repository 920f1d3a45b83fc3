#include "config_editor/read_text.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tv4::config_editor {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::expected<std::optional<std::string>, ConfigEditorError> read_config_text(
    const std::filesystem::path& path) {
  auto fail = [&](int code) {
    return std::unexpected(
        ConfigEditorError::io(IoError::from_errno(code, "failed to read " + path.string())));
  };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(errno);
  }
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int code = errno;
      ::close(fd);
      return fail(code);
    }
    if (got == 0) break;
    text.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  if (!is_valid_utf8(text))
    return std::unexpected(ConfigEditorError::io(
        IoError::custom(IoError::Kind::InvalidData, "stream did not contain valid UTF-8: " + path.string())));
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return std::optional<std::string>(std::move(text));
}

}  // namespace tv4::config_editor
