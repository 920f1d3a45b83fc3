#pragma once

// A quick read of the plain heads that nearly every peer sends: HTTP/1.0 or
// 1.1, visible ASCII, a Content-Length or no body. Beast's parser looks each
// field name up in its table of known fields and walks every byte through
// several checks; this is one pass. An answer may also be chunked
// (ChunkedBody reads its body). Whatever it is not sure of (a request's
// coding, any other coding, folded lines, bytes past ASCII, odd lists, a second
// Content-Length, an Upgrade, a head past the limit, an interim answer, a
// body that runs to the close) it leaves to Beast, which then gives the
// answer the engine always gave.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace tv4::http {

// What a plain head says of the message's framing.
struct PlainHead {
  std::size_t size = 0;  // its bytes, the blank line included
  std::uint64_t content_length = 0;
  bool keep_alive = false;
  std::size_t hosts = 0;
  bool chunked = false;  // an answer's body comes in chunks (content_length is 0)
};

enum class HeadScan {
  Incomplete,  // no blank line yet, within the limit
  Parsed,      // the head is read
  Unsure,      // for Beast to parse; the outputs are left as they were
};

// `bytes` are what has come in of the message; the head must end within
// `limit` of them. `searched` carries over between calls how far the blank
// line was looked for (start at 0), so that a head coming in bit by bit is
// not searched again from its start.
//
// A request: `req` gets method, target, version and fields.
HeadScan scan_plain_head(std::string_view bytes, std::size_t limit, std::size_t& searched, Request& req,
                         PlainHead& head);

// An answer of status 200 to 599 (but 101) to a request of `method`:
// `fields` gets its fields, `head.content_length` or `head.chunked` what
// body follows (none for HEAD, 204 and 304). Only HTTP/1.1 answers are read
// as chunked here.
HeadScan scan_plain_answer_head(std::string_view bytes, std::size_t limit, std::size_t& searched,
                                std::string_view method, unsigned& status, std::vector<Header>& fields,
                                PlainHead& head);

}  // namespace tv4::http
