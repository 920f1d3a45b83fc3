#pragma once

// Reading a message into a Beast parser without Beast's read operations:
// theirs stack three composed operations (each with its own work guard and
// handler moves) over every socket read. Here the buffered bytes go to the
// parser, and the caller awaits the socket's own read in between. Used by
// the engine's server and outbound exchanges only.

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <tuple>

#include "http/in_place.hpp"

namespace tv4::http::parse_read {

namespace asio = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

// Beast reads at most this much at once.
inline constexpr std::size_t kReadLimit = 64 * 1024;

enum class Part { Head, Whole };

template <class Parser>
bool has(const Parser& parser, Part part) {
  return part == Part::Head ? parser.is_header_done() : parser.is_done();
}

// Gives the parser what the buffer holds. True when no read is needed: the
// part is in, or the message is broken (`ec`).
template <class Parser>
bool parse_buffered(Parser& parser, beast::flat_buffer& buffer, Part part, error_code& ec) {
  while (!has(parser, part)) {
    if (buffer.size() == 0) return false;
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == beast::http::error::need_more) {
      ec = {};
      return false;
    }
    if (ec) return true;
    if (used == 0) return false;
  }
  return true;
}

// Room for one read, sized as Beast's reads size it; empty (with `ec`) when
// the buffer may not grow.
inline asio::mutable_buffer read_room(beast::flat_buffer& buffer, error_code& ec) {
  const std::size_t room = beast::read_size(buffer, kReadLimit);
  if (room == 0) {
    ec = beast::http::error::buffer_overflow;
    return {};
  }
  return buffer.prepare(room);
}

// Takes `n` bytes just read (or the read's end) as Beast's reads do. True
// when no more can be read: an error (`ec`), or the peer's end, which ends a
// message that runs to it and is `end_of_stream` before any byte.
template <class Parser>
bool take_read(Parser& parser, beast::flat_buffer& buffer, std::size_t n, error_code& ec) {
  buffer.commit(n);
  if (ec != asio::error::eof) return static_cast<bool>(ec);
  if (!parser.got_some()) {
    ec = beast::http::error::end_of_stream;
    return true;
  }
  ec = {};
  parser.put_eof(ec);
  return true;
}

// Reads until the parser has the part, or the message breaks.
template <class Parser>
asio::awaitable<error_code> read(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, Parser& parser,
                                 Part part) {
  error_code ec;
  while (!parse_buffered(parser, buffer, part, ec)) {
    const auto room = read_room(buffer, ec);
    if (ec) break;
    std::size_t n = 0;
    std::tie(ec, n) = co_await socket.async_read_some(room, kInPlace);
    if (take_read(parser, buffer, n, ec)) break;
  }
  co_return ec;
}

}  // namespace tv4::http::parse_read
