/*
 * Checks the gateway's access token from three sides: the shape of newly made tokens, how a
 * caller's headers are matched against the expected token, and how a run gets its token from a
 * slot. The header and comparison tests vary kToken, a well-formed value of an eight-character
 * prefix and 32 lowercase hex digits. For the last part MemorySlot keeps the stored value in
 * memory, so a test can preset it, make storing fail and count the writes. Resolving loads from
 * the slot first and writes a new token when the loaded one is missing or malformed.
 */
#include <gtest/gtest.h>

#include <set>

#include "local_gateway/token.hpp"

namespace tv4::local_gateway {
namespace {

const std::string kToken = "tv4_loc_0123456789abcdef0123456789abcdef";

TEST(GatewayToken, NewTokensHaveTheFormAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const std::string t = new_gateway_token();
    ASSERT_EQ(t.size(), 40u);
    ASSERT_TRUE(t.starts_with("tv4_loc_"));
    ASSERT_EQ(t.substr(8).find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    ASSERT_TRUE(is_well_formed_token(t));
    seen.insert(t);
  }
  // A set drops duplicates, so 20 entries mean that no two calls gave the same token.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(GatewayToken, WellFormedOnlyForTheExactShape) {
  struct Case {
    std::string token;
    bool ok;
  };
  // The false rows break one rule each: 39 characters, 41 characters, uppercase hex, a wrong
  // prefix letter, a last digit beyond f, and no text at all.
  const Case cases[] = {
      {kToken, true},
      {kToken.substr(0, 39), false},
      {kToken + "0", false},
      {"tv4_loc_0123456789ABCDEF0123456789abcdef", false},
      {"tv4_lok_0123456789abcdef0123456789abcdef", false},
      {"tv4_loc_0123456789abcdef0123456789abcdeg", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_well_formed_token(c.token), c.ok) << c.token;
}

TEST(GatewayToken, MatchesComparesWholeTexts) {
  EXPECT_TRUE(token_matches(kToken, kToken));
  std::string last = kToken;
  // kToken ends in 'f', so the two texts have equal length and differ in the final character
  // alone; a comparison that stopped early would miss it.
  last.back() = 'e';
  EXPECT_FALSE(token_matches(last, kToken));
  EXPECT_FALSE(token_matches(kToken.substr(0, 20), kToken));
  EXPECT_FALSE(token_matches(kToken, kToken.substr(0, 20)));
  EXPECT_TRUE(token_matches("", ""));
}

TEST(GatewayToken, CallerHeaders) {
  struct Case {
    const char* what;
    HeaderList headers;
    bool ok;
  };
  const std::string wrong = "tv4_loc_ffffffffffffffffffffffffffffffff";
  // One matching header is enough, so a wrong value in one does not veto a right one in the other.
  // Blanks around the value are ignored, but the scheme counts only as "Bearer" or "bearer"
  // followed by a blank.
  const Case cases[] = {
      {"x-api-key", {{"x-api-key", kToken}}, true},
      {"x-api-key trimmed", {{"X-Api-Key", "  " + kToken + " "}}, true},
      {"Bearer", {{"authorization", "Bearer " + kToken}}, true},
      {"bearer", {{"Authorization", "bearer " + kToken}}, true},
      {"Bearer and two blanks", {{"authorization", "Bearer  " + kToken}}, true},
      {"BEARER", {{"authorization", "BEARER " + kToken}}, false},
      {"Bearer without blank", {{"authorization", "Bearer" + kToken}}, false},
      {"bare token in authorization", {{"authorization", kToken}}, false},
      {"wrong x-api-key, right authorization",
       {{"x-api-key", wrong}, {"authorization", "Bearer " + kToken}},
       true},
      {"right x-api-key, wrong authorization",
       {{"x-api-key", kToken}, {"authorization", "Bearer " + wrong}},
       true},
      {"one character too many", {{"x-api-key", kToken + "0"}}, false},
      {"one character too few", {{"x-api-key", kToken.substr(0, 39)}}, false},
      {"x-api-key not text", {{"x-api-key", kToken + "\x80"}, {"authorization", "Bearer " + kToken}}, true},
      {"authorization not text", {{"authorization", "Bearer " + kToken + "\x01"}}, false},
      {"nothing", {{"user-agent", "x"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(caller_authorized(c.headers, kToken), c.ok) << c.what;
}

TEST(GatewayToken, TheExpectedTokenMustCarryThePrefix) {
  // A state token without the prefix never matches, even when presented as is.
  EXPECT_FALSE(caller_authorized({{"x-api-key", "abc"}}, "abc"));
}

class MemorySlot : public TokenSlot {
 public:
  std::optional<std::string> value;
  std::optional<std::string> fail_with;
  int stores = 0;

  std::optional<std::string> load() override { return value; }
  std::expected<void, std::string> store(std::string_view token) override {
    ++stores;
    // The attempt is counted before this exit, and value keeps what it held.
    if (fail_with) return std::unexpected(*fail_with);
    value = std::string(token);
    return {};
  }
};

TEST(GatewayToken, RunTokenIsReusedWhileWellFormed) {
  MemorySlot slot;
  const RunToken first = resolve_run_token(slot);
  EXPECT_FALSE(first.reused);
  EXPECT_TRUE(is_well_formed_token(first.token));
  EXPECT_EQ(slot.value, first.token);

  const RunToken second = resolve_run_token(slot);
  EXPECT_TRUE(second.reused);
  EXPECT_EQ(second.token, first.token);
  // The second call found a well-formed value and did not write it again.
  EXPECT_EQ(slot.stores, 1);
}

TEST(GatewayToken, MalformedStoredTokenIsReplaced) {
  for (const std::string stored : {"tv4_loc_short", "tv4_loc_0123456789ABCDEF0123456789abcdef", "", "junk"}) {
    MemorySlot slot;
    slot.value = stored;
    const RunToken t = resolve_run_token(slot);
    EXPECT_FALSE(t.reused) << stored;
    EXPECT_NE(t.token, stored);
    EXPECT_TRUE(is_well_formed_token(t.token));
    EXPECT_EQ(slot.value, t.token);
  }
}

TEST(GatewayToken, StoreFailureStillGivesATokenForThisRun) {
  MemorySlot slot;
  slot.fail_with = "vault unavailable";
  const RunToken t = resolve_run_token(slot);
  EXPECT_TRUE(is_well_formed_token(t.token));
  // The failed write leaves the slot empty, so the token holds for this run and the error travels
  // beside it.
  EXPECT_EQ(t.store_error, "vault unavailable");
}

}  // namespace
}  // namespace tv4::local_gateway
