/*
 * Works out where the application's files live, from environment variables first and platform
 * defaults after. Paths are handled as text, apart from asking for the working directory.
 */
#include "state/data_dir.hpp"

#include <unistd.h>

#include <string>

#include "app/text.hpp"
#include "platform/locations.hpp"

namespace tv4::state {

namespace fs = std::filesystem;

// With "/home/u" as working directory, "a/./b//c/" becomes "/home/u/a/b/c/".
fs::path absolute_form(std::string_view path) {
  std::string joined;
  if (!path.empty() && path.front() == '/') {
    joined.assign(path);
  } else {
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) return fs::path(std::string(path));
    joined = buf;
    // The root is "/" already: another slash would read as a "//" prefix.
    if (!joined.ends_with('/')) joined += '/';
    joined.append(path);
  }
  // POSIX leaves exactly two leading slashes implementation-defined: keep them.
  std::string out = joined.starts_with("//") && !joined.starts_with("///") ? "//" : "/";
  std::size_t i = 0;
  bool first = true;
  // The last component ends at joined.size(), which puts i one past it and ends the loop.
  while (i <= joined.size()) {
    std::size_t end = joined.find('/', i);
    if (end == std::string::npos) end = joined.size();
    const std::string_view comp(joined.data() + i, end - i);
    if (!comp.empty() && comp != ".") {
      if (!first) out += '/';
      out.append(comp);
      first = false;
    }
    i = end + 1;
  }
  // The loop drops empty components and with them a final slash; a bare root already ends in one.
  if (path.ends_with('/') && !out.ends_with('/')) out += '/';
  return fs::path(out);
}

fs::path system_temp_dir() {
  if (auto t = app::env_utf8("TMPDIR")) return fs::path(*t);
  return fs::path("/tmp");
}

std::optional<fs::path> data_dir_from_env() {
  auto d = app::env_utf8("TV4_DATA_DIR");
  if (!d) return std::nullopt;
  const std::string_view trimmed = app::trim(*d);
  if (trimmed.empty()) return std::nullopt;
  return absolute_form(trimmed);
}

fs::path resolve_data_dir() {
  if (auto d = data_dir_from_env()) return *d;
  return platform::default_data_dir();
}

// "/d/config/s.json" gives "/d", and "/d/s.json" gives "/d" too.
fs::path vault_dir_for(const fs::path& state_file) {
  fs::path file = state_file;
  if (file.has_relative_path() && file.filename().empty()) file = file.parent_path();  // "a/b/"
  // An empty path or a bare root names no file, so the data directory stands in.
  if (!file.has_relative_path()) return resolve_data_dir();
  const fs::path parent = file.parent_path();
  if (parent.filename() == "config") {
    const fs::path grand = parent.parent_path();
    // For the relative "config/s.json" there is no grandparent, so "config" itself is returned.
    return grand.empty() || grand == parent ? parent : grand;
  }
  return parent;
}

}  // namespace tv4::state
