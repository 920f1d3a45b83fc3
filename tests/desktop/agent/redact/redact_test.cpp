// Secret redaction: one golden table per rule, a second pass over every
// golden output, the JSON walk and the line masker.
#include "agent/redact/redact.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tv4::agent::redact::apply_redaction_rules;

struct Golden {
  std::string in;
  std::string out;
};

std::string n(std::size_t count) { return "\xE2\x80\xA6(" + std::to_string(count) + ")"; }

const std::string kToken40 = "abcdefghij0123456789abcdefghij0123456789";
const std::string kJwt =
    "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U";
const std::string kSeed12 =
    "abandon ability able about above absent absorb abstract absurd abuse access accident";
const std::string kSeed11 = "abandon ability able about above absent absorb abstract absurd abuse access";
const std::string kPem =
    "-----BEGIN RSA PRIVATE KEY-----\nMIIBOgIBAAJBAKj34GkxFhD90vcNLYLInFEX6Ppy1tPf9Cnzj4p4WGeKLs1Pt8Qu\n"
    "-----END RSA PRIVATE KEY-----";

const std::vector<std::pair<const char*, std::vector<Golden>>>& goldens() {
  static const std::vector<std::pair<const char*, std::vector<Golden>>> table = {
      {"nothing secret",
       {{"plain text with nothing to hide", "plain text with nothing to hide"},
        {"/usr/local/lib/node_modules/@anthropic-ai/claude-code/cli.js",
         "/usr/local/lib/node_modules/@anthropic-ai/claude-code/cli.js"},
        {"model = claude-sonnet-4", "model = claude-sonnet-4"}}},
      {"1 key blocks",
       {{kPem + " after", "-----BEGIN RSA PRIVATE KEY-----" + n(kPem.size()) + " after"},
        {"x -----BEGIN DEMO SECRET-----\nabc", "x -----BEGIN DEMO SECRET-----" + n(31)},
        {"-----BEGIN lower-----\nabc", "-----BEGIN lower-----\nabc"}}},
      {"2 URL credentials",
       {{"see https://ada:s3cret@example.com/x", "see https://***@example.com/x"},
        {"git clone https://tok@example.com/r.git", "git clone https://***@example.com/r.git"},
        {"https://example.com/a@b", "https://example.com/a@b"},
        {"mail ada@example.com", "mail ada@example.com"}}},
      {"3 key/value pairs",
       {{"password = hunter2", "password = ***(len 7)"},
        {"password: one two thirds", "password: ***(len 14)"},
        {"max_tokens: 4096", "max_tokens: 4096"},
        {"token==abc", "token==abc"},
        {"Authorization: Bearer " + kToken40, "Authorization: ***(len 47)"},
        {"Authorization:Bearer " + kToken40, "Authorization:Bearer ***(len 40)"},
        {R"j({"api_key": "hunter2"})j", R"j({"api_key": "***(len 7)"})j"},
        {"secret=true", "secret=true"},
        {"env_key = OPENAI_API_KEY", "env_key = OPENAI_API_KEY"},
        {"auth => xyz123 more", "auth => ***(len 6) more"},
        {"token: [1, 2]", "token: [1, 2]"},
        {"GH_TOKEN=abc123 next", "GH_TOKEN=***(len 6) next"},
        {"https://example.com/x?key=AbC123 tail", "https://example.com/x?key=***(len 6) tail"},
        {"password: \"\"", "password: \"\""}}},
      {"3 credential files",
       {{"machine api.example login rt password RTnrc9eb54ba14a",
         "machine api.example login rt password ***(len 15)"},
        {"machine api.example\n  login rt\n  password pw\n",
         "machine api.example\n  login rt\n  password ***(len 2)\n"},
        {"login rt password \"a b\" machine x", "login rt password \"***(len 3)\" machine x"},
        {"default login rt password p1 macdef init", "default login rt password ***(len 2) macdef init"},
        {"reset the password twice", "reset the password twice"},
        {"db.example:5432:app:rt:RTpgpa6d8c3e58a", "db.example:5432:app:rt:***(len 15)"},
        {"*:*:*:rt:pw\r\nnext", "*:*:*:rt:***(len 2)\r\nnext"},
        {"db\\:x:5432:app:rt:p\\:w\\\\", "db\\:x:5432:app:rt:***(len 6)"},
        {"10:20:30:40:50", "10:20:30:40:50"},
        {"db.example:5432:app:rt", "db.example:5432:app:rt"},
        {"db.example:pg:app:rt:pw", "db.example:pg:app:rt:pw"},
        {"<password>RTxmlbc68199d48</password>", "<password>***(len 15)</password>"},
        {"<Password type=\"plain\"> x1 </PASSWORD>", "<Password type=\"plain\"> ***(len 2) </PASSWORD>"},
        {"<db_token>t</db_token><user>rt</user>", "<db_token>***(len 1)</db_token><user>rt</user>"},
        {"<login password=\"x1\"/>", "<login password=\"***(len 2)\"/>"},
        {"<password/><secret><v>1</v></secret>", "<password/><secret><v>1</v></secret>"}}},
      {"4 flags and settings",
       {{"tool --api-key abc --verbose", "tool --api-key ***(len 3) --verbose"},
        {"tool --api-key --verbose", "tool --api-key --verbose"},
        {"tool --password \"hunter2\"", "tool --password \"***(len 7)\""},
        {R"j(["--token", "abc123"])j", R"j(["--token", "***(len 6)"])j"},
        {"setx MY_TOKEN abc123", "setx MY_TOKEN ***(len 6)"},
        {"setx /m MY_SECRET xyz", "setx /m MY_SECRET ***(len 3)"},
        {"set -gx GH_TOKEN abc", "set -gx GH_TOKEN ***(len 3)"},
        {R"j([Environment]::SetEnvironmentVariable("GH_TOKEN", "abc123", "User"))j",
         R"j([Environment]::SetEnvironmentVariable("GH_TOKEN", "***(len 6)", "User"))j"},
        {"args:\n  - --api-key\n  - abc123\n", "args:\n  - --api-key\n  - ***(len 6)\n"},
        {"tool --token # a comment", "tool --token # a comment"}}},
      {"5 transfer tool users",
       {{"curl -u ada:pw123 https://example.com", "curl -u ada:***(len 5) https://example.com"},
        {"curl --user=ada:pw https://example.com", "curl --user=ada:***(len 2) https://example.com"},
        {"curl --proxy-user 'bob:s3cr3t' x", "curl --proxy-user 'bob:***(len 6)' x"},
        {"curl -u ada: https://example.com", "curl -u ada: https://example.com"},
        {"curl -u C:/path/file", "curl -u C:/path/file"}}},
      {"6 vendor keys",
       {{"key sk-ant-api03-abcdefghijklmnop end", "key sk-ant-" + n(29) + " end"},
        {"sk-ant-abcdefgh", "sk-" + n(15)},
        {"sk-ant-abcdefg", "sk-ant-abcdefg"},
        {"ghp_abcdefghijklmnopqrstuvwxyz0123456789", "ghp_" + n(40)},
        {"AIzaSyA1234567890abcdefghijklmnopqrs", "AIza" + n(36)},
        {"xoxb-1234567890-abc", "xoxb-" + n(19)},
        {"vnl-abcdefghij0123456789", "vnl-" + n(24)}}},
      {"7 AWS key ids",
       {{"id AKIAIOSFODNN7EXAMPLE", "id AKIA" + n(20)},
        {"ASIAIOSFODNN7EXAMPLE.", "ASIA" + n(20) + "."},
        {"AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"}}},
      {"8 web tokens", {{"jwt " + kJwt, "jwt " + n(kJwt.size())}}},
      {"9 bearer tokens",
       {{"use bearer abcdefghijklmnop now", "use bearer ***(len 16) now"}, {"bearer short", "bearer short"}}},
      {"10 seed phrases",
       {{kSeed12, n(kSeed12.size())},
        {kSeed11, kSeed11},
        {"words " + kSeed12 + ".", "words " + n(kSeed12.size()) + "."}}},
      {"11 identity numbers",
       {{"id 11010519491231002X ok", "id " + n(18) + " ok"},
        {"id 110105194912310021", "id 110105194912310021"}}},
      {"12 card numbers",
       {{"card 4111 1111 1111 1111", "card " + n(19)},
        {"4111111111111111", n(16)},
        {"pi 3.4111111111111111", "pi 3.4111111111111111"},
        {"4111-1111-1111-1112", "4111-1111-1111-1112"}}},
      {"13 high-entropy strings",
       {{"https://example.com/hooks/a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5", "https://example.com/hooks/" + n(30)},
        {"https://example.com/users/123e4567-e89b-12d3-a456-426614174000",
         "https://example.com/users/123e4567-e89b-12d3-a456-426614174000"},
        {"blob Zm9vYmFyYmF6cXV4MTIzNDU2Nzg5MGFiY2RlZg==", "blob " + n(40)},
        {"https://example.com/cb?state=q8Vb3Xz7Lm2Np9Rt4Kw6Yh1Jd5Fs0Gc",
         "https://example.com/cb?state=" + n(31)}}},
  };
  return table;
}

TEST(Redaction, GoldenTablePerRule) {
  for (const auto& [rule, cases] : goldens()) {
    for (const auto& c : cases) {
      const auto got = apply_redaction_rules(c.in);
      EXPECT_EQ(got.text, c.out) << rule << ": " << c.in;
      EXPECT_EQ(got.count == 0, c.in == c.out) << rule << ": " << c.in;
    }
  }
}

TEST(Redaction, SecondPassMasksNothing) {
  for (const auto& [rule, cases] : goldens()) {
    for (const auto& c : cases) {
      const auto again = apply_redaction_rules(c.out);
      EXPECT_EQ(again.count, 0u) << rule << ": " << c.out;
      EXPECT_EQ(again.text, c.out) << rule;
    }
  }
}

TEST(Redaction, KeyNamesAndExemptions) {
  for (const char* name : {"api_key", "API-KEY", "apikey", "x_token", "Password", "client_secret",
                           "session_id", "private_key", "deploy_key", "access-key_v2", "Cookie"}) {
    EXPECT_TRUE(tv4::agent::redact::is_secret_key_name(name)) << name;
  }
  for (const char* name :
       {"key", "keys", "monkey", "model", "keyboard", "name", "deploy_key_toolongsuffix"}) {
    EXPECT_FALSE(tv4::agent::redact::is_secret_key_name(name)) << name;
  }
  EXPECT_TRUE(tv4::agent::redact::is_exempt_value("max_tokens", "4096"));
  EXPECT_FALSE(tv4::agent::redact::is_exempt_value("max_tokens", "12345678"));
  EXPECT_TRUE(tv4::agent::redact::is_exempt_value("x", "NULL"));
  EXPECT_TRUE(tv4::agent::redact::is_exempt_value("ENV_KEY", "OPENAI_API_KEY"));
  EXPECT_FALSE(tv4::agent::redact::is_exempt_value("env_key", "openai"));
}

TEST(Redaction, QuoteEnd) {
  using tv4::agent::redact::find_quote_end;
  EXPECT_EQ(find_quote_end(R"j("a\"b" c)j", 1, '"'), 5u);
  EXPECT_EQ(find_quote_end(R"j('a\'b)j", 1, '\''), 3u);
  EXPECT_EQ(find_quote_end("\"ab\ncd\"", 1, '"'), std::nullopt);
}

TEST(Redaction, JsonValues) {
  using nlohmann::json;
  struct Case {
    json in;
    json out;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {{{"api_key", 12345}, {"name", "x"}}, {{"api_key", "***(len 5)"}, {"name", "x"}}, 1},
      {json::array({"--api-key", "abc", "--verbose"}), json::array({"--api-key", "***(len 3)", "--verbose"}),
       1},
      {json::array({"--api-key", "--verbose"}), json::array({"--api-key", "--verbose"}), 0},
      {{{"max_tokens", 4096}, {"password", true}}, {{"max_tokens", 4096}, {"password", true}}, 0},
      {{{"auth", {{"user", "ada"}, {"max_tokens", 10}}}},
       {{"auth", {{"user", "***(len 3)"}, {"max_tokens", 10}}}},
       1},
      {{{"vars", {{"GH_TOKEN", "set (len 40)"}}}}, {{"vars", {{"GH_TOKEN", "set (len 40)"}}}}, 0},
      {{{"tokens", json::array({"a", "bc"})}}, {{"tokens", json::array({"***(len 1)", "***(len 2)"})}}, 2},
      {{{"note", "password = hunter2"}}, {{"note", "password = ***(len 7)"}}, 1},
      {{{"secret", "***(len 4)"}}, {{"secret", "***(len 4)"}}, 0},
  };
  for (const auto& c : cases) {
    json v = c.in;
    EXPECT_EQ(tv4::agent::redact::redact_json_value(v), c.count) << c.in.dump();
    EXPECT_EQ(v, c.out) << c.in.dump();
    EXPECT_EQ(tv4::agent::redact::redact_json_value(v), 0u) << c.in.dump();
  }
}

TEST(Redaction, LineMaskerTouchesOnlyUrlCredentials) {
  using tv4::agent::redact::redact_text;
  EXPECT_EQ(redact_text("proxy http://u:p@proxy.example.com:8080"),
            (tv4::agent::redact::RedactedText{"proxy http://***@proxy.example.com:8080", 1}));
  EXPECT_EQ(redact_text("password = hunter2").count, 0u);
  EXPECT_EQ(redact_text("http://***@example.com").count, 0u);
}

TEST(Redaction, MaskForms) {
  using tv4::agent::redact::is_mask;
  EXPECT_TRUE(is_mask("***"));
  EXPECT_TRUE(is_mask("***(len 12)"));
  EXPECT_TRUE(is_mask("sk-ant-" + n(40)));
  EXPECT_TRUE(is_mask("-----BEGIN DEMO SECRET-----" + n(9)));
  EXPECT_FALSE(is_mask("abcdefghijkl" + n(3)));
  EXPECT_FALSE(is_mask("***(len )"));
  EXPECT_EQ(tv4::agent::redact::char_count("密码é"), 3u);
}

}  // namespace
