#include "http/chunked_body.hpp"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <string>
#include <vector>

namespace tv4::http {
namespace {

using boost::beast::http::error;

struct Fed {
  std::string data;
  boost::system::error_code ec;
  bool done = false;
  std::string left;  // bytes not used
};

// Feeds `bytes` in pieces of `step` (0: all at once), as a socket buffer
// would: what a call leaves stays at the front for the next one.
Fed feed(const std::string& bytes, std::size_t step) {
  ChunkedBody body;
  Fed fed;
  std::string buffer;
  std::size_t at = 0;
  while (at < bytes.size() && !fed.ec && !body.done()) {
    const std::size_t n = step == 0 ? bytes.size() : std::min(step, bytes.size() - at);
    buffer.append(bytes, at, n);
    at += n;
    const std::size_t used = body.put(buffer, fed.data, fed.ec);
    buffer.erase(0, used);
  }
  fed.done = body.done();
  fed.left = buffer + bytes.substr(at);
  return fed;
}

TEST(ChunkedBody, ReadsBodiesHoweverTheyAreCut) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"one chunk", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"events as they stream", "e\r\nevent: a\ndata:\r\n3\r\n{}\n\r\n0\r\n\r\n", "event: a\ndata:{}\n"},
      {"hex of both cases, leading zeros", "0A\r\n0123456789\r\n00b\r\nabcdefghijk\r\n000\r\n\r\n",
       "0123456789abcdefghijk"},
      {"extensions", "3;name=value\r\nabc\r\n2 ; a ; b=\"q \\\" t\"\r\nde\r\n0;last\r\n\r\n", "abcde"},
      {"trailers", "2\r\nok\r\n0\r\nX-Sum: 12\r\nX-Empty:\r\n\r\n", "ok"},
      {"no data at all", "0\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {0, 1, 2, 3, 7}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      const Fed fed = feed(c.bytes, step);
      EXPECT_FALSE(fed.ec) << fed.ec.message();
      EXPECT_TRUE(fed.done);
      EXPECT_EQ(fed.data, c.data);
      EXPECT_EQ(fed.left, "");
    }
  }
}

TEST(ChunkedBody, StopsAtItsEndAndWaitsForWhatIsNotInYet) {
  // The next answer on the connection is not the body's.
  Fed fed = feed("1\r\na\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", 0);
  EXPECT_TRUE(fed.done);
  EXPECT_EQ(fed.data, "a");
  EXPECT_EQ(fed.left, "HTTP/1.1 200 OK\r\n");

  // Cut anywhere before the end: all data so far, no error, not done.
  const std::string whole = "4\r\nabcd\r\n0\r\nX: 1\r\n\r\n";
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    fed = feed(whole.substr(0, cut), 1);
    EXPECT_FALSE(fed.ec) << fed.ec.message();
    EXPECT_FALSE(fed.done);
    EXPECT_EQ(fed.data, std::string("abcd").substr(0, cut > 3 ? cut - 3 : 0));
  }
}

TEST(ChunkedBody, RefusesWhatIsNotAChunkedBody) {
  struct Case {
    const char* name;
    std::string bytes;
    error code;
    std::string data;  // what came before the fault
  };
  const std::vector<Case> cases = {
      {"a size that is not hex", "zz\r\nab\r\n0\r\n\r\n", error::bad_chunk, ""},
      {"no size", "\r\nab\r\n", error::bad_chunk, ""},
      {"a signed size", "+2\r\nab\r\n", error::bad_chunk, ""},
      {"a size past 64 bits", "10000000000000000\r\n", error::bad_chunk, ""},
      {"a size line that never ends", std::string(5000, '0'), error::bad_chunk, ""},
      {"a bare LF after the size", "2\nab\r\n", error::bad_line_ending, ""},
      {"blanks after the size alone", "2 \r\nab\r\n", error::bad_chunk_extension, ""},
      {"an extension without a name", "2;\r\nab\r\n", error::bad_chunk_extension, ""},
      {"an open quote", "2;a=\"b\r\nab\r\n", error::bad_chunk_extension, ""},
      {"a control byte in an extension", "2;a=\"\x01\"\r\nab\r\n", error::bad_chunk_extension, ""},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", error::bad_chunk, "ab"},
      {"data shorter than its size", "3\r\nab\r\n0\r\n\r\n", error::bad_chunk, "ab\r"},
      {"a trailer without a colon", "1\r\na\r\n0\r\nX-Sum\r\n\r\n", error::bad_field, "a"},
      {"a folded trailer", "1\r\na\r\n0\r\nX: 1\r\n 2\r\n\r\n", error::bad_obs_fold, "a"},
      {"a control byte in a trailer", "1\r\na\r\n0\r\nX: \x7f\r\n\r\n", error::bad_value, "a"},
      {"trailers past the limit", "0\r\n" + std::string(70 * 1024, 'x'), error::header_limit, ""},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {0, 1, 5}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
      const Fed fed = feed(c.bytes, step);
      EXPECT_EQ(fed.ec, c.code) << fed.ec.message();
      EXPECT_FALSE(fed.done);
      EXPECT_EQ(fed.data, c.data);
    }
  }
}

}  // namespace
}  // namespace tv4::http
