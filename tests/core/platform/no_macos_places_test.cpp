// No source outside the platform layer spells the macOS folder of
// application settings: on Linux such a path is never where a tool reads,
// so every module has to ask the layer instead.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Both ways of writing it: as one text and joined from its two parts.
constexpr std::string_view kNeedle = "Application Support";

// Relative to the source root. The platform layer holds the macOS branch.
const std::vector<std::string> kAllowed = {
    "libs/tv4-core/src/platform/",
};

bool is_source(const fs::path& p) {
  static const std::vector<std::string> kExt = {".cpp", ".hpp", ".h",    ".c",    ".ts",    ".tsx",
                                                ".js",  ".mjs", ".json", ".yaml", ".cmake", ".txt"};
  const std::string ext = p.extension().string();
  for (const auto& e : kExt)
    if (ext == e) return true;
  return false;
}

bool allowed(const std::string& rel) {
  for (const auto& a : kAllowed)
    if (rel.starts_with(a)) return true;
  return false;
}

// "path:line" for every line that spells the needle.
std::vector<std::string> offenders(const fs::path& root) {
  std::vector<std::string> out;
  for (const char* top : {"apps", "libs"}) {
    fs::recursive_directory_iterator it(root / top), end;
    for (; it != end; ++it) {
      const std::string name = it->path().filename().string();
      if (it->is_directory() && (name == "node_modules" || name == "dist" || name.starts_with("build"))) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file() || !is_source(it->path())) continue;
      const std::string rel = fs::relative(it->path(), root).string();
      if (allowed(rel)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      std::string line;
      for (int n = 1; std::getline(in, line); ++n) {
        if (line.find(kNeedle) != std::string::npos) out.push_back(rel + ":" + std::to_string(n));
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NoMacosPlaces, NoSourceOutsideThePlatformLayerSpellsTheMacosSettingsFolder) {
  const fs::path root = TV4_SOURCE_DIR;
  ASSERT_TRUE(fs::is_directory(root / "apps/desktop/src")) << root;
  const auto found = offenders(root);
  EXPECT_TRUE(found.empty()) << testing::PrintToString(found);
}

// The check itself: a file that spells it, in either form, is found; the
// layer is not.
TEST(NoMacosPlaces, TheCheckFindsBothSpellings) {
  const fs::path root = fs::temp_directory_path() / ("tv4-no-macos-" + std::to_string(::getpid()));
  fs::create_directories(root / "apps/x");
  fs::create_directories(root / "libs/tv4-core/src/platform");
  fs::create_directories(root / "apps/web/node_modules/m");
  std::ofstream(root / "apps/x/a.cpp") << "ok\nauto p = home / \"Library/Application Support\";\n";
  std::ofstream(root / "apps/x/b.hpp") << "auto p = home / \"Library\" / \"Application Support\";\n";
  std::ofstream(root / "apps/x/c.md") << "Library/Application Support in prose\n";
  std::ofstream(root / "libs/tv4-core/src/platform/locations.cpp") << "\"Application Support\"\n";
  std::ofstream(root / "apps/web/node_modules/m/i.js") << "Application Support\n";
  const auto found = offenders(root);
  fs::remove_all(root);
  EXPECT_EQ(found, (std::vector<std::string>{"apps/x/a.cpp:2", "apps/x/b.hpp:1"}));
}

}  // namespace
