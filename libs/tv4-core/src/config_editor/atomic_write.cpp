/*
 * Writes configuration text while keeping the line-end style of the file it replaces. save_text
 * calls write_file_atomic, which adjusts and checks the text and hands it to replace_file_atomic
 * for the actual write. The checks read the old file, so they must run before the replacement.
 */
#include "config_editor/atomic_write.hpp"
#include "fsio/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace tv4::config_editor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kTranslocationMarker = "/AppTranslocation/";

// Any read failure gives nullopt, so a missing or unreadable old file counts as having no style to
// keep.
std::optional<std::string> read_raw(const fs::path& path) {
  auto bytes = fsio::read_regular_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// With 4 line ends, 2 CRLF are enough (4 >= 4); with 5 they are not (4 < 5). A file without any
// CRLF gives false, even when it has no line ends.
bool mostly_crlf(std::string_view bytes) {
  std::size_t lf = 0, crlf = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      ++lf;
      if (i > 0 && bytes[i - 1] == '\r') ++crlf;
    }
  }
  return crlf >= 1 && 2 * crlf >= lf;
}

// Existing CRLF pairs stay as they are, so no CR is doubled.
std::string to_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

ConfigEditorError io_errno(int code, std::string_view context) {
  return ConfigEditorError::io(fsio::IoError::from_errno(code, context));
}

}  // namespace

bool is_app_translocation_path(std::string_view text) {
  return text.find(kTranslocationMarker) != std::string_view::npos;
}

std::expected<std::string, ConfigEditorError> write_file_atomic(const fs::path& path, std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());

  std::string out(text);
  if (auto old = read_raw(path); old && mostly_crlf(*old)) out = to_crlf(text);

  // An old file that already holds such a path may be written again; a missing or unreadable one
  // may not.
  if (is_app_translocation_path(out)) {
    auto old = read_raw(path);
    if (!old || !is_app_translocation_path(*old)) {
      return std::unexpected(ConfigEditorError::io(fsio::IoError::custom(
          fsio::IoError::Kind::InvalidData,
          "refusing to write a temporary macOS App Translocation path into " + path.string())));
    }
  }

  if (auto r = replace_file_atomic(path, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<void, ConfigEditorError> save_text(const fs::path& path, std::string_view text) {
  auto r = write_file_atomic(path, text);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, ConfigEditorError> replace_file_atomic(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.parent_path();
  // A bare file name has an empty parent, which would give no directory to create or to place the
  // temporary file in.
  if (dir.empty()) dir = ".";

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_errno(ec.value(), "failed to create " + dir.string()));

  auto r = fsio::replace_via_temp(path, bytes, dir);
  if (!r) return std::unexpected(ConfigEditorError::io(std::move(r.error())));
  return {};
}

}  // namespace tv4::config_editor
