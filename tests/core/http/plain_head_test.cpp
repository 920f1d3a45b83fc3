/*
 * Feeds literal byte strings to the quick scanners for request and answer heads and checks their
 * three results. Parsed fills in the fields and framing, Incomplete means the blank line has not
 * come yet, and Unsure leaves the outputs as they were so the full parser can start afresh from
 * the same bytes. The request tests mostly go through a small helper that begins a new search. The
 * split test and the answer test call the scanners directly and hold the search position
 * themselves, because that position has to survive from one call to the next while a head is still
 * arriving.
 */
#include "http/plain_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv4::http {
namespace {

// Starts the search at zero on each call, which suits bytes that are looked at once. A test that
// feeds a growing buffer has to keep the counter itself. The limit comes last here, unlike in
// scan_plain_head, so that it can default to 4096.
HeadScan scan(std::string_view bytes, Request& req, PlainHead& head, std::size_t limit = 4096) {
  std::size_t searched = 0;
  return scan_plain_head(bytes, limit, searched, req, head);
}

TEST(PlainHead, ReadsMethodTargetFieldsAndFraming) {
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  const std::string head =
      "POST /v1/messages?beta=true HTTP/1.1\r\n"
      "Host: 127.0.0.1:8787\r\n"
      "Content-Type:application/json \t\r\n"
      "X-Empty:\r\n"
      "content-length: 12\r\n"
      "\r\n";
  Request req;
  PlainHead out;
  // A body of 12 bytes and a second request follow in the same buffer, so the size checked below
  // must stop at the end of the first head and not at the end of the input.
  ASSERT_EQ(scan(head + "{\"a\":\"bcde\"}" + next, req, out), HeadScan::Parsed);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/messages?beta=true");
  EXPECT_EQ(req.version, 11u);
  // Values lose the white space around them; names keep their case.
  const std::vector<Header> want = {{"Host", "127.0.0.1:8787"},
                                    {"Content-Type", "application/json"},
                                    {"X-Empty", ""},
                                    {"content-length", "12"}};
  EXPECT_EQ(req.headers.all(), want);
  EXPECT_EQ(out.size, head.size());
  EXPECT_EQ(out.content_length, 12u);
  EXPECT_EQ(out.hosts, 1u);
  EXPECT_TRUE(out.keep_alive);
}

TEST(PlainHead, KeepsConnectionsAliveAsHttpVersionsDo) {
  struct Case {
    std::string head;
    bool keep_alive;
  };
  // HTTP/1.1 stays open unless close is among the listed tokens, and HTTP/1.0 closes unless
  // keep-alive is. The tokens are compared without regard to case, and "te, Close" shows that a
  // later item of the list counts too.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: te, Close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    Request req;
    PlainHead out;
    ASSERT_EQ(scan(c.head, req, out), HeadScan::Parsed);
    EXPECT_EQ(out.keep_alive, c.keep_alive);
    // A request that names no length has no body, so the framing reads zero and the next request
    // would start right after the head.
    EXPECT_EQ(out.content_length, 0u);
  }
}

// Whatever the quick read is not sure of goes to the full parser untouched.
TEST(PlainHead, LeavesEverythingElseToTheFullParser) {
  using namespace std::string_literals;
  // Each entry ends in a blank line, so Incomplete is never a right answer here. The X-Nul entry
  // needs its s suffix, because a plain literal would become a string that stops at the NUL and
  // loses its blank line. The length of twenty nines is larger than 64 bits can hold, whose
  // maximum is 18446744073709551615.
  const std::vector<std::string> heads = {
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
      "GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",
      "GET / HTTP/1.1\r\nConnection: close,,\r\n\r\n",
      "GET / HTTP/1.1\r\nProxy-Connection: close\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Folded: a\r\n b\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Bare: a\nX-Next: b\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Name: caf\xc3\xa9\r\n\r\n",
      "GET / HTTP/1.1\r\nX-Nul: a\0b\r\n\r\n"s,
      "GET / HTTP/1.1\r\nX-Space : a\r\n\r\n",
      "GET / HTTP/1.1\r\n: a\r\n\r\n",
      "GET / HTTP/1.1\r\n\rX: a\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.1 \r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "GET /caf\xc3\xa9 HTTP/1.1\r\n\r\n",
      " GET / HTTP/1.1\r\n\r\n",
      "\r\nGET / HTTP/1.1\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
  };
  for (const auto& h : heads) {
    SCOPED_TRACE(h);
    Request req;
    PlainHead out;
    EXPECT_EQ(scan(h, req, out), HeadScan::Unsure);
    // In several heads the doubtful part comes after a sound request line, as with the repeated
    // Content-Length. These checks prove that what was read before the doubt is not left behind in
    // the request.
    EXPECT_TRUE(req.method.empty());
    EXPECT_TRUE(req.target.empty());
    EXPECT_TRUE(req.headers.empty());
  }
}

TEST(PlainHead, WaitsForTheBlankLineWithinTheLimit) {
  // The head is 17 + 9 + 51 = 77 bytes long. The checks after the loop depend on that: a limit of
  // 77 admits it and a limit of 76 does not.
  const std::string head = "GET /a HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(40, 'p') + "\r\n\r\n";
  // Every split, the blank line's four bytes included, with the search
  // carried over between the two calls.
  for (std::size_t cut = 0; cut < head.size(); ++cut) {
    SCOPED_TRACE(cut);
    Request req;
    PlainHead out;
    // One counter serves both calls of a split. With a cut at 75 the first call ends on the first
    // half of the blank line, so the counter must not move past those two bytes, or the second
    // call would miss the end of the head.
    std::size_t searched = 0;
    ASSERT_EQ(scan_plain_head(std::string_view(head).substr(0, cut), 4096, searched, req, out),
              HeadScan::Incomplete);
    ASSERT_EQ(scan_plain_head(head, 4096, searched, req, out), HeadScan::Parsed);
    EXPECT_EQ(out.size, head.size());
    EXPECT_EQ(req.target, "/a");
  }
  Request req;
  PlainHead out;
  EXPECT_EQ(scan(head, req, out, head.size()), HeadScan::Parsed);
  // One byte short of the limit the head is the full parser's to refuse.
  EXPECT_EQ(scan(head, req, out, head.size() - 1), HeadScan::Unsure);
  // These 76 bytes lack the last line feed but already fill the limit, so waiting for more cannot
  // help and the result is Unsure, not Incomplete.
  EXPECT_EQ(scan(head.substr(0, head.size() - 1), req, out, head.size() - 1), HeadScan::Unsure);
}

// The cases below fill this by position and leave off trailing members that match the defaults. A
// new member therefore belongs at the end with a default, or the existing rows would shift.
struct AnswerCase {
  std::string head;
  std::string method = "GET";
  HeadScan scan = HeadScan::Parsed;
  unsigned status = 0;
  std::uint64_t length = 0;
  bool keep_alive = true;
  bool chunked = false;
};

TEST(PlainHead, ReadsAnswersWithALengthChunksOrNoBody) {
  // Status 204, status 304 and the method HEAD outrank the fields, so a named length of 9 reads as
  // 0 and chunked reads as false. The reason text may be empty, but the space before it must be
  // there: "404 " is parsed, while "200" directly before the line end is not.
  const std::vector<AnswerCase> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n", "GET", HeadScan::Parsed,
       200, 5},
      {"HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", "GET", HeadScan::Parsed, 404, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n", "GET", HeadScan::Parsed, 200, 5,
       false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", "GET", HeadScan::Parsed, 200, 5, false},
      {"HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n", "GET", HeadScan::Parsed, 200,
       5},
      // No body follows whatever length they name.
      {"HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", "GET", HeadScan::Parsed, 204, 0},
      {"HTTP/1.1 304 Not Modified\r\n\r\n", "GET", HeadScan::Parsed, 304, 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", "HEAD", HeadScan::Parsed, 200, 0},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", HeadScan::Parsed, 200, 0, true, true},
      {"HTTP/1.1 200 OK\r\ntransfer-encoding:  Chunked \r\nConnection: close\r\n\r\n", "POST",
       HeadScan::Parsed, 200, 0, false, true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "HEAD", HeadScan::Parsed, 200, 0},
      {"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", HeadScan::Parsed, 204, 0},
      // For the full parser: a body to the close, codings, interim answers, odd status lines.
      {"HTTP/1.1 200 OK\r\n\r\n", "GET", HeadScan::Unsure},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "GET", HeadScan::Unsure},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", "GET",
       HeadScan::Unsure},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", "GET", HeadScan::Unsure},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "GET", HeadScan::Unsure},
      {"HTTP/1.1 100 Continue\r\n\r\n", "GET", HeadScan::Unsure},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", "GET", HeadScan::Unsure},
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", "GET", HeadScan::Unsure},
      {"HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", "GET", HeadScan::Unsure},
      {"HTTP/1.1 700 Odd\r\nContent-Length: 0\r\n\r\n", "GET", HeadScan::Unsure},
      {"HTTP/1.1 200 Caf\xc3\xa9\r\nContent-Length: 0\r\n\r\n", "GET", HeadScan::Unsure},
      {"HTTP/2 200 OK\r\nContent-Length: 0\r\n\r\n", "GET", HeadScan::Unsure},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Folded: a\r\n b\r\n\r\n", "GET", HeadScan::Unsure},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", "GET", HeadScan::Incomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.head);
    // Fields already there stay; an unsure scan adds none.
    std::vector<Header> fields = {{"X-Before", "1"}};
    unsigned status = 0;
    PlainHead out;
    std::size_t searched = 0;
    // The request's method is passed in because the answer head alone cannot tell that a HEAD
    // request gets no body.
    ASSERT_EQ(scan_plain_answer_head(c.head, 4096, searched, c.method, status, fields, out), c.scan);
    if (c.scan != HeadScan::Parsed) {
      // This also holds for Incomplete, so a caller can scan again with more bytes without getting
      // fields twice.
      EXPECT_EQ(fields.size(), 1u);
      EXPECT_EQ(status, 0u);
      continue;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out.size, c.head.size());
    EXPECT_EQ(out.content_length, c.length);
    EXPECT_EQ(out.keep_alive, c.keep_alive);
    EXPECT_EQ(out.chunked, c.chunked);
    // New fields go behind those already present, so the earlier one must still be in front.
    EXPECT_EQ(fields.front().name, "X-Before");
  }
}

}  // namespace
}  // namespace tv4::http
