/*
 * Walks the log folders of several tools and turns their usage records into one list of events
 * within a day window that ends today. scan_logs fixes the window and a shared time budget, then
 * runs the sources one after another on the same Scan. For the three sources defined here,
 * source_files picks the newest files, workers parse each file into a list of its own, and a merge
 * step drops duplicates and appends to scan.events. make_window has to run before a timestamp is
 * converted, since it also loads the time zone.
 */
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
#include "text/utf8.hpp"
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
// Also the longest line LineReader can hand out straight from its buffer; longer ones go through
// long_line.
constexpr std::size_t kReadBuffer = 64 * 1024;
}  // namespace

// Returns a descriptor the caller must close, or -1. `size` is written only on success, so a
// caller that reads it after a failure sees its own earlier value.
int open_regular(const fs::path& path, off_t* size) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  // The type is checked on the open descriptor, not on the path, so the file that was checked is
  // the file that gets read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  if (size != nullptr) *size = st.st_size;
  return fd;
}

// A file that can't be opened starts at end of file, so next() reports no lines and callers need
// no separate error path. A null budget means reading without a time limit.
LineReader::LineReader(const fs::path& path, Budget* budget) : budget_(budget), buf_(kReadBuffer) {
  fd_ = open_regular(path, &size_);
  eof_ = fd_ < 0;
}

LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

// Appends more bytes behind the unread ones. False means that the file ended or the budget ran
// out; next() tells the two apart by eof_ and stopped_.
bool LineReader::fill() {
  if (eof_ || stopped_) return false;
  if (budget_ != nullptr && budget_->spent()) {
    stopped_ = true;
    return false;
  }
  // Unread bytes move to the front to make room. next() sends a full buffer with pos_ at 0 to
  // long_line instead, so the read below has space: a read of zero bytes would return 0 and look
  // like the end of the file.
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  // The stored hits are positions in the old layout, and a stored "not found" says nothing about
  // the bytes about to arrive.
  hits_valid_ = false;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file or a read error: the file ends here.
      eof_ = true;
      return false;
    }
    end_ += static_cast<std::size_t>(n);
    offset_ += n;
    return true;
  }
}

namespace {
// Tells "not searched yet" from npos, which means "searched up to the last whole line and not
// there".
constexpr std::size_t kNotSearched = std::string_view::npos - 1;
}

// Gives the nearest position at or after pos_ where one of the substrings starts, or npos. hits_
// is indexed by the order in `wanted`, so calls on one reader must pass the same list.
std::size_t LineReader::find_wanted(std::initializer_list<std::string_view> wanted, std::size_t stop) {
  if (!hits_valid_) {
    hits_.assign(wanted.size(), kNotSearched);
    hits_valid_ = true;
  }
  const char* b = buf_.data();
  std::size_t best = std::string_view::npos;
  std::size_t k = 0;
  for (auto w : wanted) {
    std::size_t& h = hits_[k++];
    // Each substring's search goes on from where it stopped: every byte is
    // looked at once per substring, not once per line.
    if (h == kNotSearched || (h != std::string_view::npos && h < pos_)) {
      const void* p = ::memmem(b + pos_, stop - pos_, w.data(), w.size());
      h = p != nullptr ? static_cast<std::size_t>(static_cast<const char*>(p) - b) : std::string_view::npos;
    }
    best = std::min(best, h);
  }
  return best;
}

// Returns the next line that holds at least one of the wanted substrings, or the next line of any
// kind if the list is empty. `length` includes the newline. The view points into the reader's own
// buffers, so it must be used or copied before the next call.
std::optional<std::string_view> LineReader::next(std::initializer_list<std::string_view> wanted,
                                                 std::size_t& length) {
  for (;;) {
    if (stopped_) return std::nullopt;
    const char* b = buf_.data();
    // Only whole lines are searched: up to the last newline, or to the end
    // of the file.
    std::size_t stop = pos_;
    if (end_ > pos_) {
      const void* nl = ::memrchr(b + pos_, '\n', end_ - pos_);
      if (nl != nullptr) {
        stop = static_cast<std::size_t>(static_cast<const char*>(nl) - b) + 1;
      } else if (eof_) {
        // Once the file has ended, a last line without a newline counts as whole. Before that it
        // may be cut in the middle and has to wait for more bytes.
        stop = end_;
      }
    }
    if (stop > pos_) {
      std::size_t hit = wanted.size() == 0 ? pos_ : find_wanted(wanted, stop);
      // None of the whole lines in the buffer match, so they are passed over in one step without
      // finding where each begins and ends.
      if (hit == std::string_view::npos) {
        pos_ = stop;
        continue;
      }
      // The hit can lie many lines ahead. The newline before it and the one after it bound its
      // line; without a newline before it, the line begins at pos_.
      const void* before = ::memrchr(b + pos_, '\n', hit - pos_);
      std::size_t first =
          before != nullptr ? static_cast<std::size_t>(static_cast<const char*>(before) - b) + 1 : pos_;
      const void* after = std::memchr(b + hit, '\n', stop - hit);
      std::size_t last =
          after != nullptr ? static_cast<std::size_t>(static_cast<const char*>(after) - b) + 1 : stop;
      pos_ = last;
      length = last - first;
      return std::string_view(b + first, length);
    }
    // Checked only after the buffered lines are used up, so the tail of the file is still
    // delivered when eof_ is already set.
    if (eof_) return std::nullopt;
    // A line longer than the buffer: gathered (or skipped) apart.
    if (pos_ == 0 && end_ == buf_.size()) return long_line(length);
    fill();
  }
}

// Returns the line even if it holds none of the wanted substrings, as no search is made here.
// `length` is the true length while the text may be cut, so a length above kMaxLineBytes tells the
// caller that the line is incomplete.
std::optional<std::string_view> LineReader::long_line(std::size_t& length) {
  // Keeps no more than one byte beyond the limit of a line that is too long
  // anyway; past it only the newline is looked for, and holes of a sparse
  // file (which hold no newline) are passed without reading them.
  line_.assign(buf_.data(), end_);
  length = end_;
  // The buffer's bytes now live in line_, so the whole buffer is free for the reads below, and the
  // stored hits no longer point at anything.
  pos_ = end_ = 0;
  hits_valid_ = false;
  for (;;) {
    // A line cut off by the budget is dropped, not returned in part: half a record would not
    // parse.
    if (budget_ != nullptr && budget_->spent()) {
      stopped_ = true;
      return std::nullopt;
    }
    if (length > kMaxLineBytes) {
      // offset_ must equal the descriptor's position here. A successful lseek also moves that
      // position, so the read below goes on at the data found; if the file system can't answer,
      // neither moves and reading continues as usual.
      off_t data = ::lseek(fd_, offset_, SEEK_DATA);
      if (data > offset_) {
        length += static_cast<std::size_t>(data - offset_);
        offset_ = data;
      } else if (data < 0 && errno == ENXIO) {
        // Nothing but a hole up to the end: the line ends with the file.
        if (size_ > offset_) length += static_cast<std::size_t>(size_ - offset_);
        eof_ = true;
        break;
      }
    }
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      break;
    }
    offset_ += n;
    std::size_t got = static_cast<std::size_t>(n);
    const void* nl = std::memchr(buf_.data(), '\n', got);
    std::size_t take =
        nl != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) + 1 : got;
    // The inner min keeps the unsigned subtraction from wrapping below zero. Once line_ holds
    // kMaxLineBytes + 1 bytes, room is 0 and only `length` goes on growing.
    std::size_t room = kMaxLineBytes + 1 - std::min(line_.size(), kMaxLineBytes + 1);
    line_.append(buf_.data(), std::min(take, room));
    length += take;
    if (nl != nullptr) {
      // Bytes behind the newline belong to the next lines and stay in the buffer for next().
      pos_ = take;
      end_ = got;
      break;
    }
  }
  return std::string_view(line_);
}

bool contains(std::string_view hay, std::string_view needle) {
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

// All or nothing: a read error in the middle discards what was read, so a caller never takes a
// truncated file for a whole one. An empty file gives an empty string, not nullopt.
std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd = open_regular(path);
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

// A variable that is unset and one that isn't valid UTF-8 look the same to callers. One set to
// nothing comes back as an empty string, which the callers here filter out after trimming.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Gives nullopt for a name that isn't valid UTF-8, so the text can go into an event as it is; the
// callers here then fall back on a fixed session name.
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
    // Tries one to four bytes, the lengths a UTF-8 character can have, and takes the first that is
    // valid. If none is, only one byte is replaced and the search resumes at the next, so a good
    // character after a bad byte survives.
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

// Accepts null so that the result of a lookup can be passed in directly. Floats are refused even
// when whole, and unsigned values above INT64_MAX are refused instead of wrapping to negative
// ones.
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

// Follows a path such as "/a/b" one name at a time: "a" is looked up first, then "/b" is left. An
// empty pointer returns `v` itself, and the first name not found ends the walk with null. Escapes
// in names are not interpreted.
const Value* at(const Value* v, std::string_view pointer) {
  while (v != nullptr && !pointer.empty()) {
    pointer.remove_prefix(1);  // the '/'
    auto slash = pointer.find('/');
    v = v->find(pointer.substr(0, slash));
    pointer = slash == std::string_view::npos ? std::string_view{} : pointer.substr(slash);
  }
  return v;
}

// An empty Node comes back for a missing name and for a value that isn't an object, and indexing
// an empty Node gives another one. That lets callers chain lookups and test only the end. When a
// name occurs twice, the first one wins.
Node Node::operator[](std::string_view name) const {
  if (tape_ == nullptr) return {};
  const json::TapeNode& n = (*tape_)[index_];
  if (n.kind != json::Kind::Object) return {};
  std::size_t c = tape_->first_child(index_);
  for (std::uint32_t k = 0; k < n.count; ++k, c = tape_->next_sibling(c)) {
    if (tape_->name_equals(c, name)) return Node(tape_, c);
  }
  return {};
}

Node Node::at(std::string_view pointer) const {
  Node v = *this;
  while (v && !pointer.empty()) {
    pointer.remove_prefix(1);  // the '/'
    auto slash = pointer.find('/');
    v = v[pointer.substr(0, slash)];
    pointer = slash == std::string_view::npos ? std::string_view{} : pointer.substr(slash);
  }
  return v;
}

// The view points either into the parsed line or, if the string has escapes to resolve, into
// `scratch`. Views that are needed together therefore need separate scratch strings, which is why
// the parsers below keep one per field.
std::optional<std::string_view> Node::text(std::string& scratch) const {
  if (tape_ == nullptr) return std::nullopt;
  const json::TapeNode& n = (*tape_)[index_];
  if (n.kind != json::Kind::String) return std::nullopt;
  if (n.string_escaped) {
    scratch = tape_->string(index_);
    return std::string_view(scratch);
  }
  // begin and end enclose the quotes: for "abc" at 10 to 15 the text starts at 11 and has 15 - 10
  // - 2 = 3 bytes.
  return tape_->text().substr(n.begin + 1, n.end - n.begin - 2);
}

// A count that is missing, negative, fractional or written as a string reads as 0, so one bad
// field doesn't discard the rest of its record.
std::uint64_t Node::tokens() const {
  if (tape_ == nullptr) return 0;
  const json::TapeNode& n = (*tape_)[index_];
  return n.kind == json::Kind::Unsigned ? n.unsigned_value : 0;
}

std::optional<std::int64_t> Node::integer() const {
  if (tape_ == nullptr) return std::nullopt;
  const json::TapeNode& n = (*tape_)[index_];
  if (n.kind == json::Kind::Signed) return n.signed_value;
  if (n.kind == json::Kind::Unsigned && n.unsigned_value <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(n.unsigned_value);
  }
  return std::nullopt;
}

std::optional<double> Node::number() const {
  if (tape_ == nullptr) return std::nullopt;
  const json::TapeNode& n = (*tape_)[index_];
  switch (n.kind) {
    case json::Kind::Unsigned: return static_cast<double>(n.unsigned_value);
    case json::Kind::Signed: return static_cast<double>(n.signed_value);
    case json::Kind::Float: return n.float_value;
    default: return std::nullopt;
  }
}

namespace {

bool is_dir_entry(int dirfd, const dirent* e) {
  // Some file systems leave the type unknown; only then is a stat call needed. A link to a
  // directory doesn't count as one, which also keeps the walk out of link cycles.
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st {};
  return ::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Lists a directory without following a link at its own place.
template <typename F>
void list_entries(const fs::path& dir, F&& on_entry) {
  // O_NOFOLLOW covers only the last part of the path; links further up are still followed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  // On success the DIR owns the descriptor and closedir releases it. On failure it is still ours
  // and must be closed by hand.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // A callback ends the listing early by returning false; returning true also serves to skip an
    // entry.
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

// A file that can't be examined is reported as not old, so the caller goes on to try it.
bool older_than(const fs::path& file, const timespec& cutoff) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return false;
  return mtime_too_old(st, cutoff);
}

}  // namespace detail

// Appends to `out` the regular files below `root` whose extension matches `ext`, given without its
// dot and compared without regard to ASCII case. Files directly in the root are at level 0, so a
// limit of 6 reaches files up to six folders down. The order is that of the directory walk;
// newest_files sorts it later.
void collect_files(const fs::path& root, std::string_view ext, std::uint32_t level_limit,
                   const timespec& mtime_cutoff, std::vector<FileCandidate>& out,
                   const std::function<bool()>& out_of_time) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::vector<std::pair<fs::path, std::uint32_t>> stack;
  stack.emplace_back(root, 0);
  while (!stack.empty()) {
    // Checked once per directory. When time runs out, the candidates found so far stay in `out`.
    if (out_of_time && out_of_time()) return;
    auto [dir, level] = std::move(stack.back());
    stack.pop_back();
    detail::list_entries(dir, [&](int dirfd, const dirent* e) {
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat est {};
        if (::fstatat(dirfd, e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) return true;
        // DT_LNK stands here for whatever is neither a directory nor a regular file, because all
        // of those are skipped alike below.
        type = S_ISDIR(est.st_mode) ? DT_DIR : S_ISREG(est.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        if (level < level_limit) stack.emplace_back(dir / e->d_name, level + 1);
        return true;
      }
      if (type != DT_REG) return true;
      std::string_view name = e->d_name;
      std::string file_ext = fs::path(name).extension().string();
      // extension() includes the dot, hence substr(1). A name like ".jsonl" has no extension by
      // the library's rules and is skipped.
      if (file_ext.empty() || !detail::ascii_iequal(std::string_view(file_ext).substr(1), ext)) return true;
      FileCandidate c{.path = dir / e->d_name};
      struct stat fst {};
      // If the time can't be read or lies before the epoch, the file stays a candidate with
      // mtime_known false, which sorts it behind the dated ones.
      if (::fstatat(dirfd, e->d_name, &fst, AT_SYMLINK_NOFOLLOW) == 0 && fst.st_mtim.tv_sec >= 0) {
        if (detail::mtime_too_old(fst, mtime_cutoff)) return true;
        c.mtime = fst.st_mtim;
        c.mtime_known = true;
      }
      out.push_back(std::move(c));
      return true;
    });
  }
}

// Orders by newest first, undated files last and equal times by path. The path makes the order
// complete, so the same candidates give the same selection however the directories were listed.
std::vector<fs::path> newest_files(std::vector<FileCandidate> candidates, bool* capped) {
  std::sort(candidates.begin(), candidates.end(), [](const FileCandidate& a, const FileCandidate& b) {
    if (a.mtime_known != b.mtime_known) return a.mtime_known;
    if (a.mtime_known && (a.mtime.tv_sec != b.mtime.tv_sec || a.mtime.tv_nsec != b.mtime.tv_nsec)) {
      return detail::before(b.mtime, a.mtime);
    }
    return a.path < b.path;
  });
  // Exactly kMaxFilesPerSource candidates already count as capped, although nothing is cut then.
  if (capped != nullptr) *capped = candidates.size() >= kMaxFilesPerSource;
  if (candidates.size() > kMaxFilesPerSource) candidates.resize(kMaxFilesPerSource);
  std::vector<fs::path> out;
  out.reserve(candidates.size());
  for (auto& c : candidates) out.push_back(std::move(c.path));
  return out;
}

// Leaves two of the blocking threads for other work and never uses more than four: 4 threads give
// 2 workers, 6 give 4, 16 still give 4, and 3 or fewer give 1.
unsigned scan_workers(unsigned blocking_threads) {
  return blocking_threads > 3 ? std::min(4u, blocking_threads - 2) : 1u;
}

namespace detail {

std::vector<fs::path> source_files(Scan& scan, std::string_view source, const std::vector<fs::path>& roots,
                                   std::string_view ext, std::uint32_t level_limit) {
  // The roots share one candidate list, so the file cap holds for the source as a whole and a root
  // with newer files can crowd out another.
  std::vector<FileCandidate> candidates;
  std::function<bool()> out_of_time = [&] { return scan.budget.spent(); };
  for (const auto& r : roots)
    collect_files(r, ext, level_limit, scan.window.mtime_cutoff, candidates, out_of_time);
  bool capped = false;
  auto files = newest_files(std::move(candidates), &capped);
  if (capped && scan.capped != nullptr) scan.capped->emplace_back(source);
  return files;
}

}  // namespace detail

// ---- Text helpers ----

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Skip ASCII eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // A set high bit in one of the eight bytes means a non-ASCII byte, so the block is left to
      // the byte-by-byte check below.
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
    // C0 and C1 are left out because they could only start overlong forms. `n` is the number of
    // continuation bytes, and each of those adds six bits to cp.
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
    // The character needs n + 1 bytes. This check also keeps the loop below from reading past the
    // end.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Refuses what has the right byte pattern but is no character: E0 80 80 is an overlong form of
    // 0, ED A0 80 is the surrogate D800, and F4 90 80 80 comes to 110000, above the last code
    // point.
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
  // Covers U+2000 to U+200A, U+2028, U+2029 and U+202F, which share their first two bytes.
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
    // The white space must fill the tail exactly. In " ab" the three-byte tail starts with a
    // space, but its length is 1, not 3, so nothing is trimmed.
    if (space_at(tail) == n) return n;
  }
  return 0;
}

}  // namespace

// Returns a view into the same text, so it lives no longer than what `s` points to. Text made only
// of white space becomes empty.
std::string_view trim_space(std::string_view s) {
  while (std::size_t n = space_at(s)) s.remove_prefix(n);
  while (std::size_t n = space_before_end(s)) s.remove_suffix(n);
  return s;
}

std::string cut_chars(std::string_view s, std::size_t max_chars) { return text::cut_chars(s, max_chars); }

// ---- Time ----

namespace {

constexpr std::int64_t kMaxYear = 262'143;

// Gives the day and hour in the machine's time zone, or nullopt when the time can't be
// represented. make_window has loaded the zone by then.
std::optional<DayAndHour> local_of(std::int64_t secs) {
  if (secs < std::numeric_limits<time_t>::min() || secs > std::numeric_limits<time_t>::max())
    return std::nullopt;
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  std::int64_t year = static_cast<std::int64_t>(tm.tm_year) + 1900;
  if (year < -kMaxYear || year > kMaxYear) return std::nullopt;
  // A negative year is formatted apart because the sign would use up one of the padded places: -5
  // has to become "-0005", not "-005".
  return DayAndHour{year >= 0 ? fmt::format("{:04}-{:02}-{:02}", year, tm.tm_mon + 1, tm.tm_mday)
                              : fmt::format("-{:04}-{:02}-{:02}", -year, tm.tm_mon + 1, tm.tm_mday),
                    static_cast<std::uint8_t>(tm.tm_hour)};
}

// Reads exactly `n` ASCII digits, with no sign or space allowed. On a wrong character `out` holds
// a partial value, so it may be used only after true.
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

namespace detail {

// Turns a timestamp with a zone into UTC seconds since the epoch. "2024-03-01T00:30:00+01:00" is
// 19783 days * 86400 + 1800 - 3600 = 1709249400, which is 23:30 UTC on the day before. A time
// without a zone is refused, since its instant would be unknown.
std::optional<std::int64_t> rfc3339_seconds(std::string_view text) {
  std::string_view s = trim_space(text);
  // "YYYY-MM-DDTHH:MM:SS" is 19 characters long, so the fixed positions read below all exist.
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
  // Fractions of a second are checked for form and then dropped, as the result counts whole
  // seconds. A dot without digits is refused.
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
    // The exact length of 5 also refuses text after the offset. "+01:00" gives 3600, and a minus
    // sign negates hours and minutes together.
    if (rest.size() != 5 || !digits(rest, 0, 2, oh) || rest[2] != ':' || !digits(rest, 3, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = sign * (oh * 3600 + om * 60);
  }
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() knows month lengths and leap years, so 2023-02-29 is refused here although its digits are
  // fine.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  if (sec == 60) sec = 59;  // a leap second belongs to the minute it ends
  return static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 +
         sec - offset;
}

}  // namespace detail

// The day is the local one, not the one written in the text: a record stamped just after midnight
// in another zone may count for the previous or the next day here.
std::optional<DayAndHour> local_day_and_hour(std::string_view text) {
  auto secs = detail::rfc3339_seconds(text);
  if (!secs) return std::nullopt;
  return local_of(*secs);
}

std::optional<DayAndHour> epoch_day_and_hour(std::int64_t value) {
  // Values above 100,000,000,000 are taken as milliseconds. As seconds that number would lie in
  // the year 5138, as milliseconds in 1973, so present-day times in either unit fall on the right
  // side: 1,700,000,000,000 becomes 1,700,000,000.
  std::int64_t secs = value > 100'000'000'000LL ? value / 1000 : value;
  return local_of(secs);
}

// ---- Window ----

std::uint32_t clamp_window_days(std::uint32_t days) { return days < 8 ? 7 : days > 90 ? 90 : days; }

// Fixes "today" and the start time once, so a scan that runs past midnight keeps one window.
// localtime_r isn't required to read the zone settings, so tzset is called first for this and
// later conversions.
ScanWindow make_window(std::uint32_t days, const ScanClock& clock) {
  using namespace std::chrono;
  ::tzset();
  ScanWindow w;
  w.started = clock.steady_now();
  // 0 becomes 7, 30 stays 30 and 365 becomes 90.
  w.window_days = clamp_window_days(days);
  auto now = clock.system_now();
  auto since = now.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  // duration_cast rounds towards zero. Half a second before the epoch would give 0; this makes it
  // -1 with 500,000,000 nanoseconds left over, as a timespec expects.
  if (since < secs) secs -= seconds{1};  // floor for times before the epoch
  auto nanos = duration_cast<nanoseconds>(since - secs);
  time_t t = static_cast<time_t>(secs.count());
  struct tm tm {};
  ::localtime_r(&t, &tm);
  w.today = year_month_day{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                           day{static_cast<unsigned>(tm.tm_mday)}};
  // Today counts as one of the days: a window of 7 that ends on 7 March starts on 1 March.
  w.start = year_month_day{sys_days{w.today} - std::chrono::days{w.window_days - 1}};
  w.start_date = format_ymd(w.start);
  w.end_date = format_ymd(w.today);
  // The window's length plus two days, so 604,800 + 172,800 = 777,600 seconds for 7 days. The
  // window starts at a local midnight, later than this cutoff, so a file last written within it
  // isn't skipped for its age.
  std::int64_t slack = static_cast<std::int64_t>(w.window_days) * 86'400 + 172'800;
  // With a clock too near the epoch the subtraction would go negative, so the cutoff keeps its
  // initial value.
  if (secs.count() >= slack) {
    w.mtime_cutoff.tv_sec = static_cast<time_t>(secs.count() - slack);
    w.mtime_cutoff.tv_nsec = static_cast<long>(nanos.count());
  }
  return w;
}

// ---- Sources 1 to 3 ----

namespace detail {
namespace {

// A usage record of one file with what its source deduplicates it by.
struct Keyed {
  // Empty while `keyed` is false; such a record has no identity and must not be matched against
  // others.
  std::string key;
  bool keyed = false;
  UsageEvent event;
};

// Each file is parsed on its own into Keyed records, and the merge afterwards keeps one event per
// request and message id. Workers don't touch scan.events, so it needs no lock.
void scan_claude(Scan& scan, std::vector<std::string>& sources) {
  const fs::path home = *scan.home;
  std::vector<fs::path> roots{home / ".claude" / "projects", home / ".config" / "claude" / "projects"};
  // The variable may name several directories separated by commas. They are added to the default
  // ones, not used in their place, and blank items are ignored.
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
  auto files = source_files(scan, "claude-code", roots, "jsonl", 6);
  auto per_file = map_files<std::vector<Keyed>>(files, scan.workers, scan.budget, [&](const fs::path& file) {
    std::vector<Keyed> out;
    const std::string session = file_stem(file).value_or("claude-session");
    JsonLine json;
    std::string s_type, s_model, s_ts, s_request, s_id;
    for_each_line(file, scan.budget, {"\"usage\"", "\"assistant\""}, {}, [&](std::string_view line) {
      Node root = json.parse(line);
      if (!root) return;
      auto type = root["type"].text(s_type);
      if (!type || *type != "assistant") return;
      Node message = root["message"];
      if (!message) return;
      auto model_text = message["model"].text(s_model);
      // Only a missing model gets the placeholder name. Trimming comes before the comparison
      // below, so spaces around the name don't hide it.
      std::string_view model = trim_space(model_text ? *model_text : std::string_view("(claude)"));
      if (model == "<synthetic>") return;
      Node usage = message["usage"];
      if (!usage) return;
      auto ts = root["timestamp"].text(s_ts);
      if (!ts) return;
      auto when = local_day_and_hour(*ts);
      if (!when || !scan.window.contains(when->date)) return;
      UsageEvent ev{.date = std::move(when->date),
                    .hour = when->hour,
                    .tool_id = "claude-code",
                    .model = cut_chars(model),
                    .session = session,
                    .input_tokens = usage["input_tokens"].tokens(),
                    .output_tokens = usage["output_tokens"].tokens(),
                    .cache_read_tokens = usage["cache_read_input_tokens"].tokens(),
                    .cache_creation_tokens = usage["cache_creation_input_tokens"].tokens()};
      // A record without tokens is dropped before the merge, so it can't make the source appear as
      // scanned.
      if (ev.input_tokens == 0 && ev.output_tokens == 0 && ev.cache_read_tokens == 0 &&
          ev.cache_creation_tokens == 0) {
        return;
      }
      auto request = root["requestId"].text(s_request);
      auto id = message["id"].text(s_id);
      // Either id alone is enough to identify a record. With both missing the key is just the
      // separating space, which marks the record as unkeyed.
      std::string key = fmt::format("{} {}", request.value_or(""), id.value_or(""));
      bool keyed = key != " ";
      out.push_back({keyed ? std::move(key) : std::string(), keyed, std::move(ev)});
    });
    return out;
  });
  // Merged in the files' order: the unkeyed counter and the ties come out as
  // one thread reading the files in turn would have them.
  std::map<std::string, UsageEvent> seen;
  // Gives records without ids a key of their own, such as "__nk1", so none of them are merged.
  // Real keys contain a space and these don't, so the two kinds can't collide.
  std::uint64_t unkeyed = 0;
  for (auto& records : per_file) {
    for (auto& r : records) {
      std::string key = r.keyed ? std::move(r.key) : fmt::format("__nk{}", ++unkeyed);
      auto it = seen.find(key);
      if (it == seen.end()) {
        seen.emplace(std::move(key), std::move(r.event));
      } else if (it->second.output_tokens < r.event.output_tokens) {
        it->second = std::move(r.event);
      }
    }
  }
  // The events leave in key order, not in the order of the files or of time.
  for (auto& [key, ev] : seen) scan.events.push_back(std::move(ev));
  if (!seen.empty()) sources.emplace_back("claude-code");
}

struct CodexTotals {
  // `input` includes `cached`; codex_file subtracts it when it makes an event, so cached tokens
  // aren't counted twice.
  std::uint64_t input, cached, output;
};

CodexTotals codex_usage(Node usage) {
  return {usage["input_tokens"].tokens(), usage["cached_input_tokens"].tokens(),
          usage["output_tokens"].tokens()};
}

// One Codex file. Codex writes a token_count event again, unchanged, each
// time it refreshes its rate limits, and a forked session starts by copying
// its parent's history; so the running totals decide what a line counts:
// only their advance since the file's previous totals. The first totals of
// a file count its last_token_usage, except in a fork, where they are the
// baseline. The copied history of a fork is stamped no later than the
// second the fork was made (with the parent's times or with that second):
// it moves the baseline and counts nothing.
std::vector<Keyed> codex_file(Scan& scan, const fs::path& file) {
  std::vector<Keyed> out;
  std::string session = file_stem(file).value_or("codex");
  // Carries over from line to line: a token_count event is booked under the model and session that
  // the latest metadata line before it named.
  std::string model = "(codex)";
  std::optional<CodexTotals> previous;
  // Only the first session_meta line decides whether the file is a fork. A fork's copied history
  // can contain the parent's own such line.
  bool first_meta = true;
  std::optional<std::int64_t> forked_at;  // the fork's own second, for a fork
  JsonLine json;
  std::string s_ts, s_type, s_id, s_model, s_parent;
  for_each_line(
      file, scan.budget, {}, {"\"session_meta\"", "\"turn_context\"", "\"token_count\""},
      [&](std::string_view line) {
        bool meta = contains(line, "\"session_meta\"") || contains(line, "\"turn_context\"");
        bool count = contains(line, "\"token_count\"");
        Node root = json.parse(line);
        if (!root) return;
        auto ts = root["timestamp"].text(s_ts);
        bool own_meta = false;  // the fork's own first line is not part of the copy
        // Runs before the replay test because it sets forked_at, which that test needs.
        if (meta && first_meta) {
          auto type = root["type"].text(s_type);
          if (type && *type == "session_meta") {
            first_meta = false;
            own_meta = true;
            Node payload = root["payload"];
            auto parent = payload["forked_from_id"].text(s_parent);
            if (!parent || parent->empty()) {
              parent = payload.at("/source/subagent/thread_spawn/parent_thread_id").text(s_parent);
            }
            if (parent && !parent->empty()) {
              forked_at = ts ? rfc3339_seconds(*ts) : std::nullopt;
              // Without a time of its own nothing in it can be told apart as copied.
              if (!forked_at) forked_at = std::numeric_limits<std::int64_t>::min();
            }
          }
        }
        bool replayed = false;
        if (forked_at && ts && !own_meta) {
          auto secs = rfc3339_seconds(*ts);
          // A line whose time can't be read isn't treated as copied.
          replayed = secs && *secs <= *forked_at;
        }
        // Copied metadata carries the parent's id and model, and taking it over would book the
        // fork's own usage under the parent's session.
        if (meta && !replayed) {
          if (auto id = root.at("/payload/id").text(s_id); id && !id->empty()) session = std::string(*id);
          auto m = root.at("/payload/model").text(s_model);
          if (!m) m = root["model"].text(s_model);
          if (m) {
            auto trimmed = trim_space(*m);
            if (!trimmed.empty()) model = cut_chars(trimmed);
          }
        }
        if (!count) return;
        Node info = root.at("/payload/info");
        if (!info || !ts) return;
        auto when = local_day_and_hour(*ts);
        if (!when) return;
        Node total = info["total_token_usage"];
        Node last = info["last_token_usage"];
        CodexTotals n{0, 0, 0};
        if (total && total.kind() == json::Kind::Object) {
          CodexTotals now = codex_usage(total);
          if (previous) {
            // A counter that went down starts a new baseline.
            if (now.input >= previous->input && now.output >= previous->output) {
              // With 1000 input, 400 cached and 200 output before and 1500, 700 and 260 now, the
              // advance is 500, 300 and 60. The event then gets 500 - 300 = 200 input, 300 cache
              // read and 60 output. Unchanged totals give three zeros and are dropped below.
              n = {now.input - previous->input,
                   now.cached >= previous->cached ? now.cached - previous->cached : 0,
                   now.output - previous->output};
            }
          } else if (!forked_at && last && last.kind() == json::Kind::Object) {
            n = codex_usage(last);
          }
          // Must happen before the returns for copied, empty and out-of-window lines. Otherwise
          // the next line that counts would also include the usage they skipped.
          previous = now;
        } else if (last && last.kind() == json::Kind::Object) {
          // Without running totals there is nothing to compare with, so the line's own usage
          // counts in full and the baseline stays as it was.
          n = codex_usage(last);
        } else {
          return;
        }
        if (replayed) return;
        if ((n.input == 0 && n.cached == 0 && n.output == 0) || !scan.window.contains(when->date)) return;
        // Session, time and figures together identify an event, so a log found under two roots, or
        // the same event in two files, counts once in scan_codex.
        out.push_back({fmt::format("{}|{}|{}|{}|{}", session, *ts, n.input, n.cached, n.output), true,
                       UsageEvent{.date = std::move(when->date),
                                  .hour = when->hour,
                                  .tool_id = "codex",
                                  .model = model,
                                  .session = session,
                                  .input_tokens = n.input > n.cached ? n.input - n.cached : 0,
                                  .output_tokens = n.output,
                                  .cache_read_tokens = n.cached}});
      });
  return out;
}

// Unlike scan_claude, the merge keeps the first record with a given key: the token figures are
// part of the key, so a later match can't hold better ones.
void scan_codex(Scan& scan, std::vector<std::string>& sources) {
  const fs::path home = *scan.home;
  const platform::Env places{.home = home};  // the default places; CODEX_HOME is added below
  const fs::path codex = platform::codex_home(places);
  std::vector<fs::path> roots{codex / "sessions", codex / "archived_sessions"};
  // The desktop directory is optional, and only its "sessions" folder is searched.
  if (auto desktop = platform::codex_desktop_dir(places)) roots.push_back(*desktop / "sessions");
  if (auto codex_home = env_text("CODEX_HOME")) {
    auto v = trim_space(*codex_home);
    if (!v.empty()) roots.push_back(fs::path(std::string(v)) / "sessions");
  }
  auto files = source_files(scan, "codex", roots, "jsonl", 6);
  auto per_file = map_files<std::vector<Keyed>>(files, scan.workers, scan.budget,
                                                [&](const fs::path& file) { return codex_file(scan, file); });
  std::unordered_set<std::string> seen;
  bool any = false;
  for (auto& records : per_file) {
    for (auto& r : records) {
      if (!seen.insert(std::move(r.key)).second) continue;
      scan.events.push_back(std::move(r.event));
      any = true;
    }
  }
  if (any) sources.emplace_back("codex");
}

// Reads logs that come in several spellings of the same fields. Records with an id are
// deduplicated across files; those without one are all kept.
void scan_openclaw(Scan& scan, std::vector<std::string>& sources) {
  const fs::path home = *scan.home;
  std::vector<fs::path> roots{home / ".openclaw", home / ".clawdbot", home / ".moltbot"};
  if (auto dir = env_text("OPENCLAW_DIR")) {
    auto v = trim_space(*dir);
    if (!v.empty()) roots.emplace_back(std::string(v));
  }
  std::vector<fs::path> session_dirs;
  for (const auto& root : roots) {
    // Each agent has its own "sessions" folder. It is added without checking that it exists,
    // because collect_files ignores a root that isn't a directory.
    for (const auto& agent : list_dirs(root / "agents")) session_dirs.push_back(agent / "sessions");
  }
  auto files = source_files(scan, "openclaw", session_dirs, "jsonl", 2);
  // The first name that is present decides, even if its value is 0 or no number. The names are
  // alternatives for one figure, so they are never added up.
  auto first_of = [](Node obj, std::initializer_list<std::string_view> names) -> Node {
    for (auto n : names) {
      if (Node v = obj[n]) return v;
    }
    return {};
  };
  auto per_file = map_files<std::vector<Keyed>>(files, scan.workers, scan.budget, [&](const fs::path& file) {
    std::vector<Keyed> out;
    const std::string session = file_stem(file).value_or("openclaw");
    JsonLine json;
    std::string s_ts, s_id, s_model;
    for_each_line(file, scan.budget, {"\"usage\""}, {}, [&](std::string_view line) {
      Node root = json.parse(line);
      if (!root) return;
      Node message = root["message"];
      // If `message` is missing, this lookup gives an empty Node as well, and the usage at the top
      // level is tried next.
      Node usage = message["usage"];
      if (!usage) usage = root["usage"];
      if (!usage) return;
      std::uint64_t input = first_of(usage, {"input", "input_tokens", "prompt_tokens"}).tokens();
      std::uint64_t output = first_of(usage, {"output", "output_tokens", "completion_tokens"}).tokens();
      std::uint64_t cache_read = first_of(usage, {"cacheRead", "cache_read_input_tokens"}).tokens();
      std::uint64_t cache_write = first_of(usage, {"cacheWrite", "cache_creation_input_tokens"}).tokens();
      if (input == 0 && output == 0 && cache_read == 0 && cache_write == 0) return;
      std::optional<DayAndHour> when;
      if (auto ts = root["timestamp"].text(s_ts)) when = local_day_and_hour(*ts);
      // The line's own text timestamp comes first; the number in the message is used only if that
      // one is missing or can't be read.
      if (!when) {
        if (auto ms = message["timestamp"].integer()) when = epoch_day_and_hour(*ms);
      }
      if (!when || !scan.window.contains(when->date)) return;
      Keyed r;
      Node identity = first_of(message, {"responseId", "id"});
      if (!identity) identity = root["id"];
      if (auto id = identity.text(s_id); id && !id->empty()) {
        // Input and output counts are part of the key, so the same id with other figures counts as
        // a separate record.
        r.key = fmt::format("{}|{}|{}", *id, input, output);
        r.keyed = true;
      }
      Node model = message["model"];
      if (!model) model = root["model"];
      auto model_text = model.text(s_model);
      Node cost = usage.at("/cost/total");
      // The cost can be an object with a total or a plain value. The total is preferred, and
      // `cost` itself is taken only when the total isn't a number.
      if (!cost.number()) cost = usage["cost"];
      r.event = UsageEvent{.date = std::move(when->date),
                           .hour = when->hour,
                           .tool_id = "openclaw",
                           .model = cut_chars(model_text ? *model_text : std::string_view("(openclaw)")),
                           .session = session,
                           .input_tokens = input,
                           .output_tokens = output,
                           .cache_read_tokens = cache_read,
                           .cache_creation_tokens = cache_write,
                           .cost_usd = cost.cost()};
      out.push_back(std::move(r));
    });
    return out;
  });
  std::unordered_set<std::string> seen;
  bool any = false;
  for (auto& records : per_file) {
    for (auto& r : records) {
      // An unkeyed record skips the insert altogether; otherwise the shared empty key would keep
      // only the first of them.
      if (r.keyed && !seen.insert(std::move(r.key)).second) continue;
      scan.events.push_back(std::move(r.event));
      any = true;
    }
  }
  if (any) sources.emplace_back("openclaw");
}

}  // namespace
}  // namespace detail

// The value is returned untrimmed: trimming serves only to reject a blank one, as spaces may be
// part of a real path.
std::optional<std::string> home_from_env() {
  auto home = detail::env_text("HOME");
  if (!home || trim_space(*home).empty()) return std::nullopt;
  return home;
}

// Without a usable home the result still carries its window, so a report can show its dates with
// no events. With one, the sources run in a fixed order, which also settles the order of the
// events and of the source names.
ScanResult scan_logs(const std::optional<std::string>& home, std::uint32_t days, const ScanClock& clock,
                     unsigned workers) {
  ScanResult result;
  result.window = make_window(days, clock);
  if (!home || trim_space(*home).empty()) return result;
  // Time counts from the start taken in make_window. The sources share this one budget, so a slow
  // source leaves less for those after it.
  detail::Budget budget(clock, result.window.started);
  // Scan works on the parts of `result`, so what the sources append is in place when it is
  // returned, and `result` must outlive the scan. A worker count of 0 is raised to 1.
  detail::Scan scan{result.window,         budget, result.events, *home, std::max(1u, workers),
                    &result.capped_sources};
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
