#include "config_editor/atomic_write.hpp"
#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "common/random.hpp"

namespace tv4::config_editor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kTranslocationMarker = "/AppTranslocation/";

std::optional<std::string> read_raw(const fs::path& path) {
  auto bytes = fsio::read_all(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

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
  return ConfigEditorError::io(IoError::from_errno(code, context));
}

}  // namespace

bool is_app_translocation_path(std::string_view text) {
  return text.find(kTranslocationMarker) != std::string_view::npos;
}

std::expected<std::string, ConfigEditorError> write_file_atomic(const fs::path& path, std::string_view text) {
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());

  std::string out(text);
  if (auto old = read_raw(path); old && mostly_crlf(*old)) out = to_crlf(text);

  if (is_app_translocation_path(out)) {
    auto old = read_raw(path);
    if (!old || !is_app_translocation_path(*old)) {
      return std::unexpected(ConfigEditorError::io(IoError::custom(
          IoError::Kind::InvalidData,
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
  if (dir.empty()) dir = ".";

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_errno(ec.value(), "failed to create " + dir.string()));

  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / (".tmp" + random::alnum(6));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return std::unexpected(io_errno(errno, "failed to create a temporary file in " + dir.string()));
    }
  }
  if (fd < 0)
    return std::unexpected(io_errno(EEXIST, "failed to create a temporary file in " + dir.string()));

  auto fail = [&](int code, std::string_view what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(io_errno(code, std::string(what) + " " + tmp.string()));
  };

  // umask may have narrowed the creation mode; the result is always 0600.
  if (::fchmod(fd, 0600) != 0) return fail(errno, "failed to set the mode of");

  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "failed to write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (fsio::full_flush(fd) != 0) return fail(errno, "failed to flush");
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(io_errno(code, "failed to close " + tmp.string()));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(io_errno(code, "failed to rename " + tmp.string() + " to " + path.string()));
  }
  return {};
}

}  // namespace tv4::config_editor
