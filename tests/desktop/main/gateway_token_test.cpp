#include <gtest/gtest.h>

#include "local_gateway/token.hpp"
#include "main/gateway_token.hpp"
#include "support/temp_dir.hpp"
#include "vault/vault.hpp"

namespace tv4::main {
namespace {

class GatewayToken : public ::testing::Test {
 protected:
  // The file vault only: never the keyring of whoever runs the tests.
  void SetUp() override { ::setenv("TV4_VAULT_FILE_ONLY", "1", 1); }
  void TearDown() override { ::unsetenv("TV4_VAULT_FILE_ONLY"); }
  test::TempDir dir;
};

TEST_F(GatewayToken, KeptFromOneStartToTheNext) {
  const std::string first = local_gateway_token(dir.path());
  EXPECT_TRUE(local_gateway::is_well_formed_token(first));
  EXPECT_EQ(vault::load_secret(dir.path(), "local_gateway_token"), first);
  EXPECT_EQ(local_gateway_token(dir.path()), first);
}

TEST_F(GatewayToken, MalformedStoredValueIsReplaced) {
  ASSERT_TRUE(vault::store_secret(dir.path(), "local_gateway_token", "tv4_loc_ABC"));
  const std::string token = local_gateway_token(dir.path());
  EXPECT_NE(token, "tv4_loc_ABC");
  EXPECT_TRUE(local_gateway::is_well_formed_token(token));
  EXPECT_EQ(vault::load_secret(dir.path(), "local_gateway_token"), token);
}

TEST_F(GatewayToken, UnwritableVaultStillGivesAToken) {
  test::write_file(dir / "blocked", "a file where the vault directory should be");
  const std::string token = local_gateway_token(dir / "blocked" / "sub");
  EXPECT_TRUE(local_gateway::is_well_formed_token(token));
}

}  // namespace
}  // namespace tv4::main
