#include "usage_report/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "platform/locations.hpp"
#include "usage_report/scan_internal.hpp"

namespace tv4::usage_report {

namespace fs = std::filesystem;
using json::Value;

namespace detail {

// Declared in sources.cpp.
void scan_antigravity(Scan& scan, std::vector<std::string>& sources);
void scan_cline(Scan& scan, std::vector<std::string>& sources);
void scan_grok(Scan& scan, std::vector<std::string>& sources);
void scan_workbuddy(Scan& scan, std::vector<std::string>& sources);

namespace {
constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kLineStart = 8 * 1024;
}  // namespace

LineReader::LineReader(const fs::path& path) : buf_(kReadBuffer) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  eof_ = fd_ < 0;
  line_.reserve(kLineStart);
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill() {
  if (eof_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file or a read error: the file ends here.
      eof_ = true;
      return false;
    }
    pos_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
}

std::optional<std::string_view> LineReader::next(std::size_t& length) {
  // Fast path: the whole line lies in the buffer.
  if (pos_ < end_) {
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    if (nl != nullptr) {
      std::size_t n = static_cast<const char*>(nl) - start + 1;
      pos_ += n;
      length = n;
      return std::string_view(start, n);
    }
  }
  // The line crosses the buffer's end: gather it, keeping no more than one
  // byte beyond the limit of a line that is too long anyway.
  line_.clear();
  length = 0;
  for (;;) {
    if (pos_ >= end_ && !fill()) break;
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    std::size_t n = nl != nullptr ? static_cast<const char*>(nl) - start + 1 : end_ - pos_;
    length += n;
    std::size_t room = kMaxLineBytes + 1 - std::min(line_.size(), kMaxLineBytes + 1);
    line_.append(start, std::min(n, room));
    pos_ += n;
    if (nl != nullptr) break;
  }
  if (length == 0) return std::nullopt;
  return std::string_view(line_);
}

bool contains(std::string_view hay, std::string_view needle) {
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> file_stem(const fs::path& path) {
  std::string stem = path.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

std::string lossy_name(const fs::path& path) {
  std::string name = path.filename().string();
  if (is_valid_utf8(name)) return name;
  // Invalid bytes become U+FFFD, one per byte.
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    std::size_t j = i + 1;
    while (j <= name.size() && !is_valid_utf8(std::string_view(name).substr(i, j - i)) && j - i < 4) ++j;
    if (j <= name.size() && is_valid_utf8(std::string_view(name).substr(i, j - i))) {
      out.append(name, i, j - i);
      i = j;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

std::optional<std::int64_t> integer(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() == json::Kind::Signed) return v->as_signed();
  if (v->kind() == json::Kind::Unsigned && v->as_unsigned() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v->as_unsigned());
  }
  return std::nullopt;
}

std::optional<double> number(const Value* v) {
  if (v == nullptr) return std::nullopt;
  switch (v->kind()) {
    case json::Kind::Unsigned: return static_cast<double>(v->as_unsigned());
    case json::Kind::Signed: return static_cast<double>(v->as_signed());
    case json::Kind::Float: return v->as_float();
    default: return std::nullopt;
  }
}

const Value* at(const Value* v, std::string_view pointer) {
  while (v != nullptr && !pointer.empty()) {
    pointer.remove_prefix(1);  // the '/'
    auto slash = pointer.find('/');
    v = v->find(pointer.substr(0, slash));
    pointer = slash == std::string_view::npos ? std::string_view{} : pointer.substr(slash);
  }
  return v;
}

namespace {

bool is_dir_entry(int dirfd, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Lists a directory without following a link at its own place.
template <typename F>
void list_entries(const fs::path& dir, F&& on_entry) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (!on_entry(::dirfd(d), e)) break;
  }
  ::closedir(d);
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

bool mtime_too_old(const struct stat& st, const timespec& cutoff) {
  // A time before the epoch counts as unknown.
  if (st.st_mtim.tv_sec < 0) return false;
  return before(st.st_mtim, cutoff);
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::vector<fs::path> list_dirs(const fs::path& dir) {
  std::vector<fs::path> out;
  list_entries(dir, [&](int dirfd, const dirent* e) {
    if (is_dir_entry(dirfd, e)) out.push_back(dir / e->d_name);
    return true;
  });
  return out;
}

bool older_than(const fs::path& file, const timespec& cutoff) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return false;
  return mtime_too_old(st, cutoff);
}

}  // namespace detail

void collect_files(const fs::path& root, std::string_view ext, std::uint32_t level_limit,
                   const timespec& mtime_cutoff, std::vector<fs::path>& out) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<std::pair<fs::path, std::uint32_t>> stack;
  stack.emplace_back(root, 0);
  bool full = false;
  while (!stack.empty() && !full) {
    auto [dir, level] = std::move(stack.back());
    stack.pop_back();
    if (out.size() >= kMaxFilesPerSource) return;
    detail::list_entries(dir, [&](int dirfd, const dirent* e) {
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat est {};
        if (::fstatat(dirfd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) return true;
        type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISREG(est.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        if (level < level_limit) stack.emplace_back(dir / e->d_name, level + 1);
        return true;
      }
      if (type != DT_REG) return true;
      std::string_view name = e->d_name;
      fs::path p = dir / e->d_name;
      std::string file_ext = fs::path(name).extension().string();
      if (file_ext.empty() || !detail::ascii_iequal(std::string_view(file_ext).substr(1), ext)) return true;
      struct stat fst {};
      if (::fstatat(dirfd, e->d_name, &fst, AT_SYMLINK_NOFOLLOW) == 0 &&
          detail::mtime_too_old(fst, mtime_cutoff)) {
        return true;
      }
      out.push_back(std::move(p));
      if (out.size() >= kMaxFilesPerSource) {
        full = true;
        return false;
      }
      return true;
    });
  }
}

// ---- Text helpers ----

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Skip ASCII eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) != 0) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    p += n + 1;
  }
  return true;
}

namespace {

// Length of the Unicode white space character at the start (0 if none).
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto starts = [&](std::string_view p) { return s.substr(0, p.size()) == p; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  if (c == 0xE1 && starts("\xE1\x9A\x80")) return 3;
  if (c == 0xE2 && s.size() >= 3 && static_cast<unsigned char>(s[1]) == 0x80) {
    auto d = static_cast<unsigned char>(s[2]);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (starts("\xE2\x81\x9F") || starts("\xE3\x80\x80")) return 3;
  return 0;
}

// Length of the Unicode white space character that ends `s` (0 if none).
std::size_t space_before_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto tail = s.substr(s.size() - n);
    if (space_at(tail) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  while (std::size_t n = space_before_end(s)) s.remove_suffix(n);
  return s;
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

// ---- Time ----

namespace {

constexpr std::int64_t kMaxYear = 262'143;

std::optional<DayAndHour> local_of(std::int64_t secs) {
  if (secs < std::numeric_limits<time_t>::min() || secs > std::numeric_limits<time_t>::max())
    return std::nullopt;
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  std::int64_t year = static_cast<std::int64_t>(tm.tm_year) + 1900;
  if (year < -kMaxYear || year > kMaxYear) return std::nullopt;
  return DayAndHour{year >= 0 ? fmt::format("{:04}-{:02}-{:02}", year, tm.tm_mon + 1, tm.tm_mday)
                              : fmt::format("-{:04}-{:02}-{:02}", -year, tm.tm_mon + 1, tm.tm_mday),
                    static_cast<std::uint8_t>(tm.tm_hour)};
}

bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::string format_ymd(const std::chrono::year_month_day& d) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

}  // namespace

std::optional<DayAndHour> local_day_and_hour(std::string_view text) {
  std::string_view s = trim_space(text);
  if (s.size() < 19) return std::nullopt;
  int y, mo, d, h, mi, sec;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d)) {
    return std::nullopt;
  }
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, sec)) {
    return std::nullopt;
  }
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    std::size_t j = i + 1;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (j == i + 1) return std::nullopt;
    i = j;
  }
  std::int64_t offset = 0;
  std::string_view rest = s.substr(i);
  if (rest == "Z" || rest == "z") {
    offset = 0;
  } else {
    int sign;
    if (!rest.empty() && rest[0] == '+') {
      sign = 1;
      rest.remove_prefix(1);
    } else if (!rest.empty() && rest[0] == '-') {
      sign = -1;
      rest.remove_prefix(1);
    } else if (rest.starts_with("\xE2\x88\x92")) {  // U+2212 MINUS SIGN
      sign = -1;
      rest.remove_prefix(3);
    } else {
      return std::nullopt;
    }
    int oh, om;
    if (rest.size() != 5 || !digits(rest, 0, 2, oh) || rest[2] != ':' || !digits(rest, 3, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60);
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  if (sec == 60) sec = 59;  // a leap second belongs to the minute it ends
  std::int64_t secs = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 + h * 3600 +
                      mi * 60 + sec - offset;
  return local_of(secs);
}

std::optional<DayAndHour> epoch_day_and_hour(std::int64_t value) {
  std::int64_t secs = value > 100'000'000'000LL ? value / 1000 : value;
  return local_of(secs);
}

// ---- Window ----

std::uint32_t clamp_window_days(std::uint32_t days) { return days < 8 ? 7 : days > 90 ? 90 : days; }

ScanWindow make_window(std::uint32_t days, const ScanClock& clock) {
  using namespace std::chrono;
  ::tzset();
  ScanWindow w;
  w.started = clock.steady_now();
  w.window_days = clamp_window_days(days);
  auto now = clock.system_now();
  auto since = now.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  if (since < secs) secs -= seconds{1};  // floor for times before the epoch
  auto nanos = duration_cast<nanoseconds>(since - secs);
  time_t t = static_cast<time_t>(secs.count());
  struct tm tm {};
  ::localtime_r(&t, &tm);
  w.today = year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                           day{static_cast<unsigned>(tm.tm_mday)}};
  w.start = year_month_day{sys_days{w.today} - std::chrono::days{w.window_days - 1}};
  w.start_date = format_ymd(w.start);
  w.end_date = format_ymd(w.today);
  std::int64_t slack = static_cast<std::int64_t>(w.window_days) * 86'400 + 172'800;
  if (secs.count() >= slack) {
    w.mtime_cutoff.tv_sec = static_cast<time_t>(secs.count() - slack);
    w.mtime_cutoff.tv_nsec = static_cast<long>(nanos.count());
  }
  return w;
}

// ---- Sources 1 to 3 ----

namespace detail {
namespace {

std::vector<fs::path> files_of(const std::vector<fs::path>& roots, std::string_view ext, std::uint32_t limit,
                               const ScanWindow& w) {
  std::vector<fs::path> files;
  for (const auto& r : roots) collect_files(r, ext, limit, w.mtime_cutoff, files);
  return files;
}

void scan_claude(Scan& scan, std::vector<std::string>& sources) {
  const fs::path home = *scan.home;
  std::vector<fs::path> roots{home / ".claude" / "projects", home / ".config" / "claude" / "projects"};
  if (auto dirs = env_text("CLAUDE_CONFIG_DIR")) {
    std::string_view rest = *dirs;
    for (;;) {
      auto comma = rest.find(',');
      auto item = trim_space(rest.substr(0, comma));
      if (!item.empty()) roots.push_back(fs::path(std::string(item)) / "projects");
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  std::map<std::string, UsageEvent> seen;
  std::uint64_t unkeyed = 0;
  for (const auto& file : files_of(roots, "jsonl", 6, scan.window)) {
    if (scan.budget.spent()) break;
    const std::string session = file_stem(file).value_or("claude-session");
    for_each_line(file, scan.budget, {"\"assistant\"", "\"usage\""}, {}, [&](std::string_view line) {
      auto doc = json::parse(line);
      if (!doc) return;
      const Value* root = &*doc;
      const std::string* type = text(member(root, "type"));
      if (type == nullptr || *type != "assistant") return;
      const Value* message = member(root, "message");
      if (message == nullptr) return;
      const std::string* model_text = text(member(message, "model"));
      std::string_view model = trim_space(model_text != nullptr ? std::string_view(*model_text) : "(claude)");
      if (model == "<synthetic>") return;
      const Value* usage = member(message, "usage");
      if (usage == nullptr) return;
      const std::string* ts = text(member(root, "timestamp"));
      if (ts == nullptr) return;
      auto when = local_day_and_hour(*ts);
      if (!when || !scan.window.contains(when->date)) return;
      UsageEvent ev{.date = std::move(when->date),
                    .hour = when->hour,
                    .tool_id = "claude-code",
                    .model = cut_chars(model),
                    .session = session,
                    .input_tokens = tokens(member(usage, "input_tokens")),
                    .output_tokens = tokens(member(usage, "output_tokens")),
                    .cache_read_tokens = tokens(member(usage, "cache_read_input_tokens")),
                    .cache_creation_tokens = tokens(member(usage, "cache_creation_input_tokens"))};
      if (ev.input_tokens == 0 && ev.output_tokens == 0 && ev.cache_read_tokens == 0 &&
          ev.cache_creation_tokens == 0) {
        return;
      }
      const std::string* request = text(member(root, "requestId"));
      const std::string* id = text(member(message, "id"));
      std::string key = fmt::format("{} {}", request ? *request : "", id ? *id : "");
      if (key == " ") key = fmt::format("__nk{}", ++unkeyed);
      auto it = seen.find(key);
      if (it == seen.end()) {
        seen.emplace(std::move(key), std::move(ev));
      } else if (it->second.output_tokens < ev.output_tokens) {
        it->second = std::move(ev);
      }
    });
  }
  for (auto& [key, ev] : seen) scan.events.push_back(std::move(ev));
  if (!seen.empty()) sources.emplace_back("claude-code");
}

void scan_codex(Scan& scan, std::vector<std::string>& sources) {
  const fs::path home = *scan.home;
  const platform::Env places{.home = home};  // the default places; CODEX_HOME is added below
  const fs::path codex = platform::codex_home(places);
  std::vector<fs::path> roots{codex / "sessions", codex / "archived_sessions"};
  if (auto desktop = platform::codex_desktop_dir(places)) roots.push_back(*desktop / "sessions");
  if (auto codex_home = env_text("CODEX_HOME")) {
    auto v = trim_space(*codex_home);
    if (!v.empty()) roots.push_back(fs::path(std::string(v)) / "sessions");
  }
  std::unordered_set<std::string> seen;
  bool any = false;
  for (const auto& file : files_of(roots, "jsonl", 6, scan.window)) {
    if (scan.budget.spent()) break;
    std::string session = file_stem(file).value_or("codex");
    std::string model = "(codex)";
    struct Totals {
      std::uint64_t input, cached, output;
    };
    std::optional<Totals> previous;
    for_each_line(
        file, scan.budget, {}, {"\"session_meta\"", "\"turn_context\"", "\"token_count\""},
        [&](std::string_view line) {
          bool meta = contains(line, "\"session_meta\"") || contains(line, "\"turn_context\"");
          bool count = contains(line, "\"token_count\"");
          auto doc = json::parse(line);
          if (!doc) return;
          const Value* root = &*doc;
          if (meta) {
            if (const std::string* id = text(at(root, "/payload/id")); id != nullptr && !id->empty())
              session = *id;
            const std::string* m = text(at(root, "/payload/model"));
            if (m == nullptr) m = text(member(root, "model"));
            if (m != nullptr) {
              auto trimmed = trim_space(*m);
              if (!trimmed.empty()) model = cut_chars(trimmed);
            }
          }
          if (!count) return;
          const Value* info = at(root, "/payload/info");
          if (info == nullptr) return;
          const std::string* ts = text(member(root, "timestamp"));
          if (ts == nullptr) return;
          auto when = local_day_and_hour(*ts);
          if (!when) return;
          std::uint64_t input = 0, cached = 0, output = 0;
          if (const Value* last = member(info, "last_token_usage")) {
            input = tokens(member(last, "input_tokens"));
            cached = tokens(member(last, "cached_input_tokens"));
            output = tokens(member(last, "output_tokens"));
          } else if (const Value* total = member(info, "total_token_usage")) {
            Totals now{tokens(member(total, "input_tokens")), tokens(member(total, "cached_input_tokens")),
                       tokens(member(total, "output_tokens"))};
            if (previous && now.input >= previous->input && now.output >= previous->output) {
              input = now.input - previous->input;
              output = now.output - previous->output;
              cached = now.cached >= previous->cached ? now.cached - previous->cached : 0;
            }
            previous = now;
          } else {
            return;
          }
          if ((input == 0 && cached == 0 && output == 0) || !scan.window.contains(when->date)) return;
          std::string key = fmt::format("{}|{}|{}|{}|{}", session, *ts, input, cached, output);
          if (!seen.insert(std::move(key)).second) return;
          scan.events.push_back(UsageEvent{.date = std::move(when->date),
                                           .hour = when->hour,
                                           .tool_id = "codex",
                                           .model = model,
                                           .session = session,
                                           .input_tokens = input > cached ? input - cached : 0,
                                           .output_tokens = output,
                                           .cache_read_tokens = cached});
          any = true;
        });
  }
  if (any) sources.emplace_back("codex");
}

void scan_openclaw(Scan& scan, std::vector<std::string>& sources) {
  const fs::path home = *scan.home;
  std::vector<fs::path> roots{home / ".openclaw", home / ".clawdbot", home / ".moltbot"};
  if (auto dir = env_text("OPENCLAW_DIR")) {
    auto v = trim_space(*dir);
    if (!v.empty()) roots.emplace_back(std::string(v));
  }
  std::vector<fs::path> files;
  for (const auto& root : roots) {
    for (const auto& agent : list_dirs(root / "agents")) {
      collect_files(agent / "sessions", "jsonl", 2, scan.window.mtime_cutoff, files);
    }
  }
  std::unordered_set<std::string> seen;
  bool any = false;
  auto first_of = [](const Value* obj, std::initializer_list<std::string_view> names) -> const Value* {
    for (auto n : names) {
      if (const Value* v = member(obj, n)) return v;
    }
    return nullptr;
  };
  for (const auto& file : files) {
    if (scan.budget.spent()) break;
    const std::string session = file_stem(file).value_or("openclaw");
    for_each_line(file, scan.budget, {"\"usage\""}, {}, [&](std::string_view line) {
      auto doc = json::parse(line);
      if (!doc) return;
      const Value* root = &*doc;
      const Value* message = member(root, "message");
      const Value* usage = member(message, "usage");
      if (usage == nullptr) usage = member(root, "usage");
      if (usage == nullptr) return;
      std::uint64_t input = tokens(first_of(usage, {"input", "input_tokens", "prompt_tokens"}));
      std::uint64_t output = tokens(first_of(usage, {"output", "output_tokens", "completion_tokens"}));
      std::uint64_t cache_read = tokens(first_of(usage, {"cacheRead", "cache_read_input_tokens"}));
      std::uint64_t cache_write = tokens(first_of(usage, {"cacheWrite", "cache_creation_input_tokens"}));
      if (input == 0 && output == 0 && cache_read == 0 && cache_write == 0) return;
      std::optional<DayAndHour> when;
      if (const std::string* ts = text(member(root, "timestamp"))) when = local_day_and_hour(*ts);
      if (!when) {
        if (auto ms = integer(member(message, "timestamp"))) when = epoch_day_and_hour(*ms);
      }
      if (!when || !scan.window.contains(when->date)) return;
      const Value* identity = first_of(message, {"responseId", "id"});
      if (identity == nullptr) identity = member(root, "id");
      if (const std::string* id = text(identity); id != nullptr && !id->empty()) {
        if (!seen.insert(fmt::format("{}|{}|{}", *id, input, output)).second) return;
      }
      const Value* model = member(message, "model");
      if (model == nullptr) model = member(root, "model");
      const std::string* model_text = text(model);
      const Value* cost = at(usage, "/cost/total");
      if (!number(cost)) cost = member(usage, "cost");
      scan.events.push_back(UsageEvent{.date = std::move(when->date),
                                       .hour = when->hour,
                                       .tool_id = "openclaw",
                                       .model = cut_chars(model_text != nullptr ? *model_text : "(openclaw)"),
                                       .session = session,
                                       .input_tokens = input,
                                       .output_tokens = output,
                                       .cache_read_tokens = cache_read,
                                       .cache_creation_tokens = cache_write,
                                       .cost_usd = cost_of(cost)});
      any = true;
    });
  }
  if (any) sources.emplace_back("openclaw");
}

}  // namespace
}  // namespace detail

std::optional<std::string> home_from_env() {
  auto home = detail::env_text("HOME");
  if (!home || trim_space(*home).empty()) return std::nullopt;
  return home;
}

ScanResult scan_logs(const std::optional<std::string>& home, std::uint32_t days, const ScanClock& clock) {
  ScanResult result;
  result.window = make_window(days, clock);
  if (!home || trim_space(*home).empty()) return result;
  detail::Budget budget(clock, result.window.started);
  detail::Scan scan{result.window, budget, result.events, *home};
  auto& sources = result.scanned_sources;
  detail::scan_claude(scan, sources);
  detail::scan_codex(scan, sources);
  detail::scan_openclaw(scan, sources);
  detail::scan_antigravity(scan, sources);
  detail::scan_cline(scan, sources);
  detail::scan_grok(scan, sources);
  detail::scan_workbuddy(scan, sources);
  return result;
}

}  // namespace tv4::usage_report
