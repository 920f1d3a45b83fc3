#include "server/replies.hpp"

#include <gtest/gtest.h>

#include "desktop_server.hpp"
#include "support/peak_memory.hpp"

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
      {"Content-Type: application/json; charset=utf-8\r\n", "{\"prompt\":\"x\"}", 401,
       "unauthorized loopback request", ""},
      {"Content-Type: application/vnd.tolvane+json\r\n", "{\"prompt\":\"x\"}", 401,
       "unauthorized loopback request", ""},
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
      {json_ct, "{\"prompt\":\"a\",\"extra\":{\"k\":1},\"lang\":null}", 401, "unauthorized loopback request",
       ""},
      {json_ct, std::string(2'097'153, ' '), 413, "Failed to buffer the request body: length limit exceeded",
       ""},
      {json_ct, exact, 401, "unauthorized loopback request", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers + c.body.substr(0, 60));
    auto res = s.request("POST", "/api/tiko/ask", c.headers, c.body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_TRUE(res->body.starts_with(c.prefix)) << res->body;
    EXPECT_NE(res->body.find(c.contains), std::string::npos) << res->body;
    { EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8"); }
  }
}

// A body costs memory for what the record reads, not for its size: deep or
// wide values in keys the record ignores, or where it expects something else,
// are checked and dropped.
TEST(Extraction, BodiesCostWhatTheRecordReads) {
  constexpr std::size_t kSize = 2u << 20;
  const auto nested = [](std::string head, std::string tail) {
    const std::size_t depth = (kSize - head.size() - tail.size()) / 2;
    return head + std::string(depth, '[') + std::string(depth, ']') + tail;
  };
  const auto wide = [](std::string head, std::string item, std::string tail) {
    std::string out = std::move(head);
    while (out.size() + item.size() + tail.size() < kSize) out += item;
    out.pop_back();
    return out + tail;
  };
  struct Case {
    const char* what;
    std::string body;
    std::string error;  // empty: the payload is read
  };
  const Case cases[] = {
      {"nested arrays", nested("", ""), "invalid type: sequence, expected struct AskTikoPayload"},
      {"nested in an unknown key", nested(R"({"prompt":"p","extra":)", "}"), ""},
      {"nested where a text goes", nested(R"({"prompt":)", "}"), "prompt: invalid type: sequence"},
      {"nested history turn", nested(R"({"prompt":"p","history":[)", "]}"),
       "history[0]: invalid type: sequence"},
      {"wide object, repeated keys ignored", wide(R"({"prompt":"p","x":{)", R"("k":{},)", "}}"), ""},
      {"wide array in an unknown key", wide(R"({"x":[)", "1,", R"(],"prompt":"p"})"), ""},
      {"wide turn", wide(R"({"prompt":"p","history":[{"role":"r","content":"c",)", R"("k":1,)", "}]}"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request req;
    req.headers.add("Content-Type", "application/json");
    req.body = c.body;
    std::optional<std::expected<AskTikoPayload, Response>> got;
    const std::size_t added = test::peak_added_memory([&] { got = extract_ask_payload(req); });
    EXPECT_LE(added, 4 * req.body.size());
    ASSERT_TRUE(got);
    if (c.error.empty()) {
      ASSERT_TRUE(*got) << got->error().body;
      EXPECT_EQ((*got)->prompt, "p");
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().status, 422u);
      EXPECT_NE(got->error().body.find(c.error), std::string::npos) << got->error().body;
    }
  }
  // The records' own members keep their checks.
  Request req;
  req.headers.add("Content-Type", "application/json");
  req.body = R"({"prompt":"p","history":[{"role":"r","content":"c","content":"d"}]})";
  auto dup = extract_ask_payload(req);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().body.find("history[0]: duplicate field `content`"), std::string::npos)
      << dup.error().body;
  req.body = R"({"prompt":"p","history":[{"role":"r","content":"c"}],"lang":"en"})";
  auto ok = extract_ask_payload(req);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->history);
  ASSERT_EQ(ok->history->size(), 1u);
  EXPECT_EQ((*ok->history)[0].content, "c");
  EXPECT_EQ(ok->lang, "en");
}

TEST(Replies, WriteCompactJsonInDeclaredOrder) {
  nlohmann::ordered_json v;
  v["zeta"] = 1;
  v["alpha"] = {{"b", true}};
  auto res = http::status_json_reply(409, v);
  EXPECT_EQ(res.status, 409u);
  EXPECT_EQ(res.body, "{\"zeta\":1,\"alpha\":{\"b\":true}}");
  EXPECT_EQ(res.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(json_reply_body(v).status, 200u);
}

}  // namespace
}  // namespace tv4::server
