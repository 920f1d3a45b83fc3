// Runs the redaction harness over its seed corpus, deterministic mutations of
// every seed and large adversarial texts, and checks that no secret planted
// in the corpus survives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "agent/redact/redact.hpp"
#include "redact_harness.hpp"
#include "support/mutate.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> seeds() {
  std::vector<std::pair<std::string, std::string>> out;
  const fs::path root = fs::path(TV4_SOURCE_DIR) / "tests/fuzz/corpus/redact";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(root)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) out.emplace_back(f.filename().string(), tv4::test::read_file(f));
  return out;
}

constexpr std::string_view kInteresting = "=:\"'`-_/@ \t\r\n#[]{},;.|*0aZ+\xE2\x80\xA6";
constexpr std::string_view kWords[] = {"password: ",
                                       "--api-key ",
                                       "https://",
                                       "@",
                                       "sk-ant-",
                                       "Bearer ",
                                       "eyJ",
                                       "AKIA",
                                       "-----BEGIN RSA PRIVATE KEY-----\n",
                                       "4111 1111 ",
                                       "abandon ",
                                       "***(len 3)",
                                       "\xE2\x80\xA6(12)",
                                       "set -x ",
                                       "setx ",
                                       "-u a:"};

std::string mutate(std::string s, std::mt19937& rng) {
  return tv4::test::mutate(std::move(s), rng, kInteresting, kWords);
}

TEST(RedactionFuzzHarness, SeedsAndMutationsHoldTheInvariants) {
  const auto corpus = seeds();
  ASSERT_GE(corpus.size(), 5u);
  std::mt19937 rng(20261219);
  for (const auto& [name, seed] : corpus) {
    ASSERT_EQ(tv4::fuzz::check_redaction(seed), std::nullopt) << name;
    for (int i = 0; i < 300; ++i) {
      const std::string input = mutate(seed, rng);
      ASSERT_EQ(tv4::fuzz::check_redaction(input), std::nullopt) << ::testing::PrintToString(input);
    }
  }
}

TEST(RedactionFuzzHarness, NoPlantedSecretOfTheCorpusSurvives) {
  const std::vector<std::string> secrets = {
      "Lw3Kq8Zt1Xv6Bn2Mr9Cs4Dy7Fh0Gj5Pk",
      "dk_9f8e7d6c5b4a3f2e1d0c",
      "Y7u6T5r4E3w2Q1a0S9d8F7g6H5j4K3l2Z1x0",
      "Hn4Jm8Kq2Lw6Zx0Cv3Bn7Mm1Pp5Oo9Ii",
      "Pa55w0rdRelay",
      "Qq1Ww2Ee3Rr4Tt5Yy6Uu7Ii8",
      "hunter2hunter2",
      "c2lnbmF0dXJlLXNpZ25hdHVyZQ",
      "A1s2D3f4G5h6J7k8L9z0X1c2V3b4N5m6Q7w8",
      "AKIAQ3WE4RT5YU6IO7PA",
      "4111 1111 1111 1111",
      "11010519491231002X",
      "abandon ability able",
      "MHcCAQEEIBkg4LVWM9nuwNSk3yByxZpYRTBnVJk5oZ6vTthNFmUcoAoGCCqGSM49"};
  std::string all;
  for (const auto& [name, seed] : seeds()) {
    const auto r = tv4::agent::redact::apply_redaction_rules(seed);
    all += r.text;
  }
  for (const auto& s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << s;
  // What is not secret stays readable.
  for (const char* kept :
       {"https://relay.example.com/v1", "\"API_TIMEOUT_MS\": \"600000\"", "\"max_tokens\": 4096",
        "123e4567-e89b-12d3-a456-426614174000", "claude-code/cli.js", "notes after"}) {
    EXPECT_NE(all.find(kept), std::string::npos) << kept;
  }
}

std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string out;
  while (out.size() < size) out += unit;
  return out;
}

TEST(RedactionFuzzHarness, LargeAdversarialTextsFinish) {
  constexpr std::size_t k64 = 64 * 1024;
  const std::string texts[] = {
      repeat_to("1234 5678-", k64),
      repeat_to("k=v token=x ", k64),
      repeat_to("QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODkw", k64),
      repeat_to("-----BEGIN A-----", k64),
      repeat_to("https://a:b@", k64),
      repeat_to("--token ", k64),
      repeat_to("\"password\":", k64),
      repeat_to("abandon ", k64),
      repeat_to("/hooks/", k64),
      repeat_to("eyJ", k64),
      repeat_to("set -x a ", k64),
  };
  for (const auto& t : texts) EXPECT_EQ(tv4::fuzz::check_redaction(t), std::nullopt) << t.substr(0, 40);
}

}  // namespace
