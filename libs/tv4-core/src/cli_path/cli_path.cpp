/*
 * Adds a directory to PATH for new login shells by keeping a marked block in the user's shell
 * profiles. ensure_cli_on_path turns the path into text and finds the home directory,
 * ensure_cli_on_path_in picks the profiles, and write_profile_block edits each one. The edit
 * builds the wanted block, looks for an old one by its marker lines, and swaps it or appends a new
 * one. A profile whose block is already equal is not written, so repeated runs change nothing.
 */
#include "cli_path/cli_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "fsio/fs.hpp"
#include "shell_path/shell_path.hpp"
#include "text/utf8.hpp"

namespace tv4::cli_path {

namespace fs = std::filesystem;

// These four characters stay special inside double quotes in sh, so a directory named a$b is
// written as a\$b and is not expanded.
std::string escape_double_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// The colons around $PATH and around the directory make the test match whole entries, the first
// and last included: /opt/a does not match an entry /opt/ab. The directory is quoted in the case
// pattern, so a * in it stands for itself. Appending lets earlier PATH entries win in command
// lookup.
std::string managed_block(std::string_view dir) {
  const std::string e = escape_double_quoted(dir);
  return fmt::format("{}\ncase \":$PATH:\" in *\":{}:\"*) ;; *) export PATH=\"$PATH:{}\" ;; esac\n{}\n",
                     kStartMarker, e, e, kEndMarker);
}

// Compares line by line, so `from` has to be the start of a line. In the text "a\n# m\r\nb" the
// marker "# m" gives 2 and 7: the line starts at 2, its CR is ignored, and the next line starts at
// 7. A last line without a newline ends at the text size.
std::optional<std::pair<std::size_t, std::size_t>> find_marker_line(std::string_view text,
                                                                    std::string_view marker,
                                                                    std::size_t from) {
  std::size_t pos = from;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    std::size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(pos, line_end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == marker) return std::make_pair(pos, next);
    pos = next;
  }
  return std::nullopt;
}

namespace {

std::expected<void, std::string> replace_keeping_mode(const fs::path& path, std::string_view content) {
  const fs::path dir = path.parent_path();
  if (dir.empty()) return std::unexpected("profile path has no directory");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("failed to create {}: {}", dir.string(), ec.message()));

  // 0644 is for a new file only; an existing profile keeps its permission bits, so a private one
  // stays private.
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  auto r = fsio::replace_via_temp(path, content, dir, mode);
  if (!r) return std::unexpected(r.error().message());
  return {};
}

}  // namespace

std::expected<bool, std::string> write_profile_block(const fs::path& profile_path, std::string_view dir_text,
                                                     bool create_if_missing) {
  fs::path target = profile_path;
  std::error_code ec;
  // Resolving the link first makes the write replace the real file and leaves the link in place. A
  // dangling link fails here, even with create_if_missing.
  if (fs::is_symlink(profile_path, ec)) {
    target = fs::canonical(profile_path, ec);
    if (ec) {
      return std::unexpected(fmt::format(
          "the link points to a file that cannot be read ({}); nothing was written", ec.message()));
    }
  }

  const std::string block = managed_block(dir_text);
  std::string content;
  std::ifstream in(target, std::ios::binary);
  if (!in) {
    // Kept at once, because the existence check below may change errno.
    int code = errno;
    if (!fs::exists(fs::symlink_status(target, ec))) {
      if (!create_if_missing) return false;
      content = block;
    } else {
      return std::unexpected(fmt::format("failed to read {}: {}", target.string(), std::strerror(code)));
    }
  } else {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(fmt::format("failed to read {}", target.string()));
    if (!text::is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");

    if (auto start = find_marker_line(text, kStartMarker, 0)) {
      // The search starts after the start marker's line. Without an end marker the extent of the
      // block is unknown, so the profile is left alone.
      auto end = find_marker_line(text, kEndMarker, start->second);
      if (!end)
        return std::unexpected(
            fmt::format("the '{}' block has no '{}' end marker", kStartMarker, kEndMarker));
      std::string_view old_block = std::string_view(text).substr(start->first, end->second - start->first);
      // The comparison is byte for byte: a block with CRLF line ends, or without its last newline,
      // counts as different and is rewritten.
      if (old_block == block) return false;
      content = text.substr(0, start->first) + block + text.substr(end->second);
    } else {
      if (find_marker_line(text, kEndMarker, 0)) {
        return std::unexpected(
            fmt::format("the '{}' marker has no '{}' start marker", kEndMarker, kStartMarker));
      }
      content = text;
      // The start marker must begin its own line, or the next run would find only the end marker
      // and fail.
      if (!content.empty() && !content.ends_with('\n')) content += '\n';
      content += block;
    }
  }

  if (auto r = replace_keeping_mode(target, content); !r) return std::unexpected(r.error());
  return true;
}

std::expected<std::vector<std::string>, std::string> ensure_cli_on_path_in(std::string_view dir,
                                                                           const fs::path& home) {
  const char* zdotdir = std::getenv("ZDOTDIR");
  // An empty ZDOTDIR counts as unset.
  const bool use_zdotdir = zdotdir != nullptr && *zdotdir != '\0';
  struct Profile {
    fs::path path;
    std::string label;
    bool create;
  };
  // Only the zsh profile is created when missing. A new ~/.bash_profile would make login bash skip
  // an existing ~/.profile.
  const Profile profiles[] = {
      {use_zdotdir ? fs::path(zdotdir) / ".zprofile" : home / ".zprofile",
       use_zdotdir ? "$ZDOTDIR/.zprofile" : "~/.zprofile", true},
      {home / ".bash_profile", "~/.bash_profile", false},
  };
  std::vector<std::string> changed;
  std::vector<std::string> errors;
  // A failure in one profile does not stop the other, so an error return can still follow a
  // successful write.
  for (const auto& p : profiles) {
    auto r = write_profile_block(p.path, dir, p.create);
    if (!r) {
      errors.push_back(fmt::format("{}: {}", p.path.string(), r.error()));
    } else if (*r) {
      changed.push_back(p.label);
    }
  }
  if (!errors.empty()) return std::unexpected(fmt::format("{}", fmt::join(errors, "; ")));
  return changed;
}

std::expected<std::vector<std::string>, std::string> ensure_cli_on_path(const fs::path& dir) {
  return ensure_cli_on_path_in(text::decode_utf8_lossy(dir.native()), shell_path::home_dir());
}

std::string format_report(std::string_view dir, const std::vector<std::string>& changed) {
  if (changed.empty()) return fmt::format("cli_path: {} is already set on PATH for new terminals", dir);
  return fmt::format("cli_path: added {} to PATH for new terminals in {}", dir, fmt::join(changed, ", "));
}

}  // namespace tv4::cli_path
