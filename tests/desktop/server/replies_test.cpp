#include "server/replies.hpp"

#include <gtest/gtest.h>

#include "desktop_server.hpp"

namespace tv4::server {
namespace {

TEST(Healthz, AnswersTheFixedRecordAndHeadWithoutBody) {
  test::DesktopServer s;
  auto res = s.request("GET", "/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->header("Content-Type"), "application/json");
  EXPECT_EQ(res->body, "{\"status\":\"ok\",\"app\":\"Tolvane\",\"version\":\"0.14.2\",\"port\":" +
                           std::to_string(s.port()) + "}");
  auto head = test::raw_exchange(s.port(), "HEAD /healthz HTTP/1.1\r\nHost: " + s.host() + "\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->body, "");
}

TEST(Extraction, RefusesBadBodiesBeforeTheHandler) {
  test::DesktopServer s;
  const std::string json_ct = "Content-Type: application/json\r\n";
  struct Case {
    std::string headers;
    std::string body;
    unsigned status;
    std::string prefix;
    std::string contains;
  };
  std::string exact(2'097'152, ' ');
  exact.replace(0, 15, "{\"prompt\":\"x\"}");
  const std::vector<Case> cases = {
      {"Content-Type: text/plain\r\n", "{\"prompt\":\"x\"}", 415,
       "Expected request with `Content-Type: application/json`", ""},
      {"", "{\"prompt\":\"x\"}", 415, "Expected request with `Content-Type: application/json`", ""},
      {"Content-Type: application/json; charset=utf-8\r\n", "{\"prompt\":\"x\"}", 501, "not implemented yet",
       ""},
      {"Content-Type: application/vnd.tolvane+json\r\n", "{\"prompt\":\"x\"}", 501, "not implemented yet",
       ""},
      {"Content-Type: application/jsonx\r\n", "{\"prompt\":\"x\"}", 415, "Expected", ""},
      {json_ct, "{", 400, "Failed to parse the request body as JSON: ", "line 1"},
      {json_ct, "{\"prompt\":\"x\"} x", 400, "Failed to parse the request body as JSON: ", ""},
      {json_ct, "{}", 422,
       "Failed to deserialize the JSON body into the target type: ", "missing field `prompt`"},
      {json_ct, "{\"prompt\":\"a\",\"prompt\":\"b\"}", 422,
       "Failed to deserialize the JSON body into the target type: ", "duplicate field `prompt`"},
      {json_ct, "{\"prompt\":\"a\",\"history\":[{\"role\":5,\"content\":\"c\"}]}", 422,
       "Failed to deserialize the JSON body into the target type: history[0].role: ", "expected a string"},
      {json_ct, "{\"prompt\":\"a\",\"history\":{}}", 422, "Failed to deserialize", "expected a sequence"},
      {json_ct, "[1]", 422, "Failed to deserialize", "expected struct AskTikoPayload"},
      {json_ct, "{\"prompt\":\"a\",\"extra\":{\"k\":1},\"lang\":null}", 501, "not implemented yet", ""},
      {json_ct, std::string(2'097'153, ' '), 413, "Failed to buffer the request body: length limit exceeded",
       ""},
      {json_ct, exact, 501, "not implemented yet", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers + c.body.substr(0, 60));
    auto res = s.request("POST", "/api/tiko/ask", c.headers, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_TRUE(res->body.starts_with(c.prefix)) << res->body;
    EXPECT_NE(res->body.find(c.contains), std::string::npos) << res->body;
    if (c.status != 501) {
      EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(Replies, WriteCompactJsonInDeclaredOrder) {
  nlohmann::ordered_json v;
  v["zeta"] = 1;
  v["alpha"] = {{"b", true}};
  auto res = status_json_reply(409, v);
  EXPECT_EQ(res.status, 409u);
  EXPECT_EQ(res.body, "{\"zeta\":1,\"alpha\":{\"b\":true}}");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(json_reply_body(v).status, 200u);
}

}  // namespace
}  // namespace tv4::server
