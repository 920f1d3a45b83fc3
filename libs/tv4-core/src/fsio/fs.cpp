#include "fsio/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "random/random.hpp"
#include "text/utf8.hpp"

namespace tv4::fsio {

int full_flush(int fd) {
  for (;;) {
#ifdef F_FULLFSYNC
    int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    int rc = ::fsync(fd);
#endif
    if (rc == 0 || errno != EINTR) return rc;
  }
}

std::expected<std::string, IoError> read_all(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(
        IoError::from_errno(errno, "failed to read " + text::decode_utf8_lossy(path.native())));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int code = errno;
      ::close(fd);
      return std::unexpected(
          IoError::from_errno(code, "failed to read " + text::decode_utf8_lossy(path.native())));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  const auto context = [&] { return "failed to read " + text::decode_utf8_lossy(path.native()); };
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, context()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError::from_errno(errno, context()));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, context() + ": not a regular file"));
  const auto too_large = [&] {
    return std::unexpected(IoError::custom(
        IoError::Kind::InvalidData, context() + ": larger than " + std::to_string(max_bytes) + " bytes"));
  };
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  // One byte past the limit tells a file that grew after fstat.
  while (out.size() <= max_bytes) {
    const std::size_t room = max_bytes - out.size();
    const std::size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::from_errno(errno, context()));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (out.size() > max_bytes) return too_large();
  return out;
}

namespace {

constexpr std::size_t kRandomChars = 6;
constexpr std::string_view kTempSuffix = ".tmp";

std::string temp_prefix_for(const std::filesystem::path& target) {
  const std::string name = target.filename().native();
  return "." + (name.empty() ? std::string("file") : name) + ".";
}

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool is_temp_name_of(std::string_view name, std::string_view prefix) {
  if (name.size() != prefix.size() + kRandomChars + kTempSuffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(kTempSuffix)) return false;
  for (char c : name.substr(prefix.size(), kRandomChars)) {
    if (!is_alnum(c)) return false;
  }
  return true;
}

}  // namespace

std::string temp_name_for(const std::filesystem::path& target) {
  return temp_prefix_for(target) + random::alnum(kRandomChars) + std::string(kTempSuffix);
}

void remove_stale_temps(const std::filesystem::path& dir, const std::filesystem::path& target,
                        std::chrono::seconds min_age) {
  const std::string prefix = temp_prefix_for(target);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const auto now = std::chrono::system_clock::now();
  while (const dirent* e = ::readdir(d)) {
    if (!is_temp_name_of(e->d_name, prefix)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto mtime =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime <= now && now - mtime >= min_age) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

std::expected<void, IoError> replace_via_temp(const std::filesystem::path& target, std::string_view bytes,
                                              const std::filesystem::path& dir, unsigned mode) {
  remove_stale_temps(dir, target);
  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir / temp_name_for(target);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      return std::unexpected(
          IoError::from_errno(errno, "failed to create a temporary file in " + dir.string()));
    }
  }
  if (fd < 0) {
    return std::unexpected(
        IoError::from_errno(EEXIST, "failed to create a temporary file in " + dir.string()));
  }

  auto fail = [&](int code, std::string_view what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(code, std::string(what) + " " + tmp.string()));
  };
  // umask may have narrowed the creation mode; set the wanted one explicitly.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail(errno, "failed to set the mode of");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "failed to write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (full_flush(fd) != 0) return fail(errno, "failed to flush");
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(code, "failed to close " + tmp.string()));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(
        IoError::from_errno(code, "failed to rename " + tmp.string() + " to " + target.string()));
  }
  return {};
}

}  // namespace tv4::fsio
