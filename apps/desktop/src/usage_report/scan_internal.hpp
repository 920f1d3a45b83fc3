#pragma once

// What the log sources share inside the scan: the budget, the line and file
// readers, the per-file workers and small JSON accessors with the token rules.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "json/reader.hpp"
#include "json/tape.hpp"
#include "usage_report/scan.hpp"

namespace tv4::usage_report::detail {

// Shared by the workers of one scan.
class Budget {
 public:
  Budget(const ScanClock& clock, std::chrono::steady_clock::time_point started)
      : clock_(clock), started_(started) {}
  // True once the budget is spent; stays true.
  bool spent() {
    if (!spent_.load(std::memory_order_relaxed)) {
      auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.steady_now() - started_);
      if (elapsed > clock_.budget) spent_.store(true, std::memory_order_relaxed);
    }
    return spent_.load(std::memory_order_relaxed);
  }

 private:
  const ScanClock& clock_;
  std::chrono::steady_clock::time_point started_;
  std::atomic<bool> spent_ = false;
};

struct Scan {
  const ScanWindow& window;
  Budget& budget;
  std::vector<UsageEvent>& events;
  std::optional<std::string> home;  // non-blank
  unsigned workers = 1;
  std::vector<std::string>* capped = nullptr;  // sources whose walk reached the file cap
};

// Calls `on_line` with each trimmed, non-empty line of at most kMaxLineBytes
// (newline included) that contains every one of `all` and, when `any` is not
// empty, one of `any`. The substring test runs on the reader's buffer, before
// any line is cut out of it: most lines are passed over without being looked
// at one by one. (A line that is not valid UTF-8 is not valid JSON either: the
// sources' parse skips it.)
template <typename F>
void for_each_line(const std::filesystem::path& path, Budget& budget,
                   std::initializer_list<std::string_view> all, std::initializer_list<std::string_view> any,
                   F&& on_line);

std::optional<std::string> read_whole_file(const std::filesystem::path& path);
// Opens a regular file for reading without ever blocking on a FIFO or a
// device put in its place; -1 for anything else.
int open_regular(const std::filesystem::path& path, off_t* size = nullptr);
std::optional<std::string> env_text(const char* name);
// The file name without its last extension, when it is valid UTF-8.
std::optional<std::string> file_stem(const std::filesystem::path& path);
std::string lossy_name(const std::filesystem::path& path);
// Seconds since the epoch of an RFC 3339 date-time with a required offset.
std::optional<std::int64_t> rfc3339_seconds(std::string_view text);

// Token rule: only non-negative integers that fit 64 bits count.
inline std::uint64_t tokens(const json::Value* v) { return v != nullptr ? v->as_unsigned() : 0; }
std::optional<std::int64_t> integer(const json::Value* v);
std::optional<double> number(const json::Value* v);
inline const std::string* text(const json::Value* v) {
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}
inline const json::Value* member(const json::Value* v, std::string_view name) {
  return v != nullptr ? v->find(name) : nullptr;
}
// A JSON Pointer of plain names ("/a/b").
const json::Value* at(const json::Value* v, std::string_view pointer);
inline double cost_of(const json::Value* v) {
  auto n = number(v);
  return n && *n > 0.0 ? *n : 0.0;
}
inline bool is_regular_file_nofollow(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::regular;
}
// Entries of a directory that are directories themselves (links are not).
std::vector<std::filesystem::path> list_dirs(const std::filesystem::path& dir);
bool older_than(const std::filesystem::path& file, const timespec& cutoff);

// The walk of one source over all its roots, newest first and capped; names
// the source in `scan.capped` when the cap was reached.
std::vector<std::filesystem::path> source_files(Scan& scan, std::string_view source,
                                                const std::vector<std::filesystem::path>& roots,
                                                std::string_view ext, std::uint32_t level_limit);

// ---- One JSON line, read off a tape ----

// A value on a tape, or nothing. Lookups on nothing give nothing.
class Node {
 public:
  Node() = default;
  Node(const json::Tape* tape, std::size_t index) : tape_(tape), index_(index) {}
  explicit operator bool() const { return tape_ != nullptr; }
  json::Kind kind() const { return (*tape_)[index_].kind; }
  bool is_null() const { return tape_ != nullptr && kind() == json::Kind::Null; }
  // The first member with this name of an object.
  Node operator[](std::string_view name) const;
  // A JSON Pointer of plain names ("/a/b").
  Node at(std::string_view pointer) const;
  // A string's decoded text: a view of the line unless it holds escapes,
  // then decoded into `scratch`.
  std::optional<std::string_view> text(std::string& scratch) const;
  std::optional<std::string> text() const {
    std::string scratch;
    auto t = text(scratch);
    return t ? std::optional<std::string>(std::string(*t)) : std::nullopt;
  }
  std::uint64_t tokens() const;
  std::optional<std::int64_t> integer() const;
  std::optional<double> number() const;
  double cost() const {
    auto n = number();
    return n && *n > 0.0 ? *n : 0.0;
  }

 private:
  const json::Tape* tape_ = nullptr;
  std::size_t index_ = 0;
};

// One reused tape per reader of lines.
class JsonLine {
 public:
  // The root of the parsed line, or nothing when it is not JSON. The line
  // must outlive the node.
  Node parse(std::string_view line) {
    if (!json::parse_tape_into(line, tape_)) return {};
    return Node(&tape_, json::Tape::root());
  }

 private:
  json::Tape tape_;
};

// ---- Line reading ----

class LineReader {
 public:
  // `budget` is checked before each piece is read.
  LineReader(const std::filesystem::path& path, Budget* budget);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // The next line that holds one of `wanted` (every line when it is empty),
  // with its newline, and its full length (the view holds at most
  // kMaxLineBytes + 1 bytes of a longer line). nullopt at the end, at a read
  // error or once the budget is spent.
  std::optional<std::string_view> next(std::initializer_list<std::string_view> wanted, std::size_t& length);

 private:
  bool fill();
  std::optional<std::string_view> long_line(std::size_t& length);
  std::size_t find_wanted(std::initializer_list<std::string_view> wanted, std::size_t stop);
  int fd_ = -1;
  Budget* budget_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  bool stopped_ = false;  // budget spent or read error mid-line
  off_t offset_ = 0;      // of the next read
  off_t size_ = 0;
  // Per wanted substring, its next place at or after pos_ in the buffer as
  // it is now (npos: none before the last complete line's end).
  std::vector<std::size_t> hits_;
  std::size_t hits_from_ = 0;  // hits_ hold for [hits_from_, end)
  bool hits_valid_ = false;
  std::string line_;
};

bool contains(std::string_view hay, std::string_view needle);

template <typename F>
void for_each_line(const std::filesystem::path& path, Budget& budget,
                   std::initializer_list<std::string_view> all, std::initializer_list<std::string_view> any,
                   F&& on_line) {
  LineReader reader(path, &budget);
  // The buffer is searched for the first of `all`, else for any of `any`;
  // the line found must then hold the rest.
  const bool by_all = all.size() != 0;
  std::initializer_list<std::string_view> first{by_all ? *all.begin() : std::string_view{}};
  std::initializer_list<std::string_view> wanted = by_all ? first : any;
  std::size_t length = 0;
  while (!budget.spent()) {
    auto line = reader.next(wanted, length);
    if (!line) return;
    if (length > kMaxLineBytes) continue;
    bool ok = true;
    for (auto n : all) {
      if (!contains(*line, n)) {
        ok = false;
        break;
      }
    }
    if (!ok) continue;
    if (any.size() != 0) {
      ok = false;
      for (auto n : any) {
        if (contains(*line, n)) {
          ok = true;
          break;
        }
      }
      if (!ok) continue;
    }
    auto trimmed = trim_space(*line);
    if (trimmed.empty()) continue;
    on_line(trimmed);
  }
}

// ---- Files in parallel ----

// Calls `per_file(path)` for every file on up to `workers` threads (the
// caller's among them) while the budget lasts, and gives the results in the
// files' order, so that merging them sees what one thread would have seen.
template <typename R, typename F>
std::vector<R> map_files(const std::vector<std::filesystem::path>& files, unsigned workers, Budget& budget,
                         F&& per_file) {
  std::vector<R> out(files.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (;;) {
      std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= files.size() || budget.spent()) return;
      out[i] = per_file(files[i]);
    }
  };
  std::vector<std::thread> helpers;
  std::size_t n = std::min<std::size_t>(workers == 0 ? 1 : workers, files.size());
  for (std::size_t k = 1; k < n; ++k) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the caller's thread does the rest
    }
  }
  work();
  for (auto& t : helpers) t.join();
  return out;
}

}  // namespace tv4::usage_report::detail
