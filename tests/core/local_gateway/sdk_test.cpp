/*
 * Runs the Anthropic and OpenAI Node libraries against a gateway with a mock upstream behind it,
 * and checks both what the clients received and what the upstream saw. The client script prints
 * one JSON object with its results, which the test reads back.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "gateway_fixture.hpp"
#include "run_process.hpp"

namespace tv4::local_gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A program that cannot be started leaves the exit code at -1, so missing and failing programs
// both count as absent.
bool on_path(const std::string& program) {
  return test::run_process({program, "--version"}, "/", 30s).exit_code == 0;
}

// The official client libraries, installed once into the build tree.
std::optional<fs::path> client_libraries(std::string& why) {
  const fs::path src = fs::path(TV4_SOURCE_DIR) / "tests/core/local_gateway/node";
  const fs::path dir = fs::path(TV4_BINARY_DIR) / "local_gateway_node";
  fs::create_directories(dir);
  // Copied on each run, so an edited script takes effect without a fresh install.
  fs::copy_file(src / "package.json", dir / "package.json", fs::copy_options::overwrite_existing);
  fs::copy_file(src / "sdk_calls.mjs", dir / "sdk_calls.mjs", fs::copy_options::overwrite_existing);
  // The install needs the network and may take minutes, so it runs only while one of the two
  // libraries is missing.
  if (!fs::exists(dir / "node_modules/@anthropic-ai/sdk/package.json") ||
      !fs::exists(dir / "node_modules/openai/package.json")) {
    const auto r =
        test::run_process({"npm", "install", "--no-audit", "--no-fund", "--loglevel=error"}, dir, 240s);
    if (r.exit_code != 0) {
      why = "npm install failed: " + r.out;
      return std::nullopt;
    }
  }
  return dir;
}

TEST(GatewaySdk, OfficialClientsGetTheUpstreamsAnswersIntact) {
  if (!on_path("node") || !on_path("npm")) GTEST_SKIP() << "node and npm are not installed";
  std::string why;
  const auto dir = client_libraries(why);
  ASSERT_TRUE(dir) << why;

  testing::Gateway gw;
  const std::string base = "http://127.0.0.1:" + std::to_string(gw.port());
  const auto r = test::run_process({"node", "sdk_calls.mjs", base, testing::kToken}, *dir, 120s);
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // Standard error is mixed into the output, so text before the first brace is skipped. Parsing
  // without exceptions yields a discarded value on bad JSON.
  const auto out = nlohmann::json::parse(r.out.substr(r.out.find('{')), nullptr, false);
  ASSERT_FALSE(out.is_discarded()) << r.out;
  EXPECT_EQ(out["anthropic_plain"]["text"], "Hello from mock");
  EXPECT_EQ(out["anthropic_plain"]["model"], "claude-sonnet-4-5");
  EXPECT_EQ(out["anthropic_stream"], "part0 part1 part2 ");
  EXPECT_EQ(out["openai_plain"], "Hello from mock");
  EXPECT_EQ(out["openai_stream"], "part0 part1 part2 ");
  EXPECT_EQ(out["wrong_token"], 401);

  // The libraries' own headers arrive; the local token does not.
  const auto reqs = gw.mock.requests();
  // Five results but four requests: the call with the wrong token is answered with 401 by the
  // gateway and never reaches the mock.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(reqs[0].header("anthropic-version"));
  for (const auto& req : reqs) {
    for (const auto& [name, value] : req.headers)
      EXPECT_EQ(value.find("tv4_loc_"), std::string::npos) << name;
    EXPECT_EQ(req.header("authorization"), "Bearer sk-upstream");
  }
}

}  // namespace
}  // namespace tv4::local_gateway
