#include "agent/tools/program_lookup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.hpp"

namespace tv4 {
namespace {

namespace fs = std::filesystem;

void make_file(const fs::path& p, unsigned mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  ::chmod(p.c_str(), mode);
}

TEST(FindOnPath, TakesTheFirstExecutableRegularFileOfAnAbsoluteEntry) {
  test::TempDir tmp;
  const fs::path root = tmp.path();
  make_file(root / "plain/npm", 0644);  // no execute bit
  make_file(root / "bin1/npm", 0755);
  make_file(root / "bin2/npm", 0755);
  fs::create_directories(root / "dirs/npm");  // a folder of that name
  make_file(root / "rel/npm", 0755);
  make_file(root / "bin2/CON.exe", 0755);

  const std::string path_text = "relative/bin:" + (root / "plain").string() + ":" + (root / "dirs").string() +
                                "::" + (root / "bin1").string() + "/:" + (root / "bin2").string();
  EXPECT_EQ(agent::tools::diag::find_on_path("npm", path_text), (root / "bin1/npm").string());
  EXPECT_EQ(agent::tools::diag::find_on_path("npm", (root / "bin2").string()), (root / "bin2/npm").string());

  for (const char* name : {"", ".", "..", "bin2/npm", "a\\b", "c:d", "CON.exe", "con", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(agent::tools::diag::find_on_path(name, path_text), std::nullopt);
  }
  EXPECT_EQ(agent::tools::diag::find_on_path("npm", ""), std::nullopt);
}

TEST(ProgramNames, ReservedDeviceNamesAndBatchFiles) {
  EXPECT_TRUE(agent::tools::diag::is_reserved_device_name("NUL"));
  EXPECT_TRUE(agent::tools::diag::is_reserved_device_name("com1.txt"));
  EXPECT_FALSE(agent::tools::diag::is_reserved_device_name("console"));
  EXPECT_FALSE(agent::tools::diag::is_reserved_device_name("npm"));

  EXPECT_TRUE(agent::tools::templates::is_batch_file("C:\\tools\\npm.CMD"));
  EXPECT_TRUE(agent::tools::templates::is_batch_file("/opt/x/run.Bat"));
  EXPECT_FALSE(agent::tools::templates::is_batch_file("/opt/x.bat/run"));
  EXPECT_FALSE(agent::tools::templates::is_batch_file("/usr/bin/npm"));
}

TEST(JoinOutput, AddsTheErrorTextOnItsOwnLineAndRedactsPerLineOnRequest) {
  struct Case {
    const char* out;
    const char* err;
    const char* joined;
  };
  const Case cases[] = {
      {"a", "b", "a\nb"},
      {"a\n", "b", "a\nb"},
      {"", "b", "b"},
      {"a", " \n\t", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.out) + "|" + c.err);
    EXPECT_EQ(agent::tools::templates::join_output(c.out, c.err, false), c.joined);
  }
  const std::string out = "proxy=http://bob:hunter2@proxy.example:8080\r\nplain\n";
  const std::string masked = agent::tools::templates::join_output(out, "", true);
  EXPECT_EQ(masked.find("hunter2"), std::string::npos);
  EXPECT_NE(masked.find("\r\nplain\n"), std::string::npos);
  EXPECT_EQ(agent::tools::templates::join_output(out, "", false), out);
}

}  // namespace
}  // namespace tv4
