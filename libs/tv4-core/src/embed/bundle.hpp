#pragma once

#include <algorithm>
#include <span>
#include <string_view>

namespace tv4::embed {

// One file compiled into the program; both views point at static storage.
struct File {
  std::string_view path;  // relative, with forward slashes
  std::string_view data;
};

// A directory tree compiled into the program, sorted by path.
class Bundle {
 public:
  constexpr explicit Bundle(std::span<const File> files) : files_(files) {}

  std::span<const File> files() const { return files_; }

  const File* find(std::string_view path) const {
    auto it = std::lower_bound(files_.begin(), files_.end(), path,
                               [](const File& f, std::string_view p) { return f.path < p; });
    if (it == files_.end() || it->path != path) return nullptr;
    return &*it;
  }

 private:
  std::span<const File> files_;
};

}  // namespace tv4::embed
