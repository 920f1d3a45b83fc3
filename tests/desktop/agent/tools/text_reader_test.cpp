// read_text_file: decoding, the 256 KiB cut, the line window, .env keys only
// and git credential sections removed.
#include "agent/tools/text_reader.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tv4::agent::contract;
using namespace tv4::agent::prepare;
using namespace tv4::agent::tools;

class TextReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::canonical(dir_.path()) / "h";
    fs::create_directories(home_);
    ctx_.switches = {true, true, true};
    ctx_.policy.home = home_.string();
    ctx_.approved = true;
  }
  json read(const std::string& name, std::string_view bytes, json extra = json::object()) {
    tv4::test::write_file(home_ / name, bytes);
    extra["path"] = (home_ / name).string();
    return read_text_file(extra, ctx_);
  }
  tv4::test::TempDir dir_;
  fs::path home_;
  ReadCallContext ctx_;
};

TEST_F(TextReaderTest, Decoding) {
  ctx_.approved = false;
  EXPECT_EQ(read("plain.txt", "x")["code"], "needs_approval");
  ctx_.approved = true;
  EXPECT_EQ(read("le.txt", std::string("\xFF\xFEh\0i\0\n\0", 8))["content"], "hi\n");
  EXPECT_EQ(read("be.txt", std::string("\xFE\xFF\0h\0i\xD8\0", 8))["content"], "hi\uFFFD");
  EXPECT_EQ(read("bom.txt", "\xEF\xBB\xBFok\n")["content"], "ok\n");
  std::string late(9000, 'a');
  late += '\0';
  EXPECT_EQ(read("late.txt", late)["kind"], "file_text");
  std::string early(100, 'a');
  early += '\0';
  EXPECT_EQ(read("early.txt", early)["code"], "not_text");
  EXPECT_EQ(read("bad.txt", "a\xFFz")["content"], "a\uFFFDz");
}

TEST_F(TextReaderTest, CutAndWindow) {
  std::string exact(kTextReadLimit, 'a');
  exact.back() = '\n';
  EXPECT_FALSE(read("exact.txt", exact)["truncated"]);
  std::string big;
  while (big.size() < 300000) big += "line of text\n";
  auto r = read("big.txt", big);
  EXPECT_EQ(r["lines"], 200);
  EXPECT_TRUE(r["truncated"]);
  EXPECT_EQ(read("big.txt", big, {{"start_line", 30000}})["code"], "beyond_read_limit");
  r = read("small.txt", "a\nb\nc", {{"start_line", 2}, {"max_lines", 1}});
  EXPECT_EQ(r["content"], "b\n");
  EXPECT_TRUE(r["truncated"]);
  r = read("small.txt", "a\nb\nc", {{"start_line", 9}});
  EXPECT_EQ(r["lines"], 0);
  EXPECT_EQ(r["content"], "");
  EXPECT_FALSE(r["truncated"]);
}

TEST_F(TextReaderTest, DotEnvKeepsKeysOnly) {
  const auto r =
      read(".env.local", "export API_KEY=\"first\nsecond\"\nPORT=8080\r\n#DEBUG=1\n# note\n\nno equals\n");
  EXPECT_EQ(r["content"], "export API_KEY=***\nPORT=***\r\n#DEBUG=***\n# note\n\n***\n");
  EXPECT_EQ(r["keys_only"], true);
}

TEST_F(TextReaderTest, GitCredentialSectionsAreRemoved) {
  const auto r =
      read(".gitconfig",
           "[user]\n\tname = A\n[credential]\n\thelper = store\n[credential \"https://x.example\"]\n"
           "\tusername = u\n[core]\n\teditor = vi\n[credentials]\n\tk = v\n");
  EXPECT_EQ(r["content"], "[user]\n\tname = A\n[core]\n\teditor = vi\n[credentials]\n\tk = v\n");
  EXPECT_FALSE(r.contains("keys_only"));
}

}  // namespace
