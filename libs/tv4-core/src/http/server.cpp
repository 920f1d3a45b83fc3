// The engine's HTTP/1.1 server; includes Beast.
#include "http/server.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <linux/filter.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/awaited.hpp"
#include "http/beast_names.hpp"
#include "http/head_writer.hpp"
#include "http/in_place.hpp"
#include "http/parse_read.hpp"
#include "http/plain_head.hpp"
#include "http/runtime_impl.hpp"

namespace tv4::http {

namespace {

// Reads of a request body; Beast reads at most this much at once anyway.
constexpr std::size_t kBodyReadBlock = 64 * 1024;
// After an answer that left the request body unread, what the client still
// sends is read and dropped for at most this long and this much.
constexpr std::chrono::milliseconds kDrainTime{2'000};
constexpr std::size_t kDrainLimit = 64 * 1024 * 1024;

struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  // One deadline for the operation under way, none between operations.
  // Setting it is a store: the timer is armed again only when it is not
  // already armed for an earlier time, and when it fires before the deadline
  // it re-arms itself. Beast's per-operation timers arm, and cancel with a
  // queued completion, on every read and write.
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armed = Clock::time_point::max();  // max: no wait pending
  std::uint64_t timer_round = 0;
  // The fields below are touched only on the connection's own I/O thread.
  bool idle = false;
  // An answer went out before the request's body was read.
  bool unread_body = false;
  bool forced = false;
  bool peer_closed = false;
  std::shared_ptr<BodySource> stream_source;  // a streamed body being written
  bool piece_in_flight = false;               // a write from the source's bytes is under way
  // The running handler's view of the caller (Request::caller_gone).
  std::shared_ptr<Flag> handler_gone;
  bool watching = false;                   // a watch_peer for the running handler
  char peek = 0;                           // where watch_peer looks
  std::size_t loop = 0;                    // the loop that serves it (its index among the runtime's)
  Loop::Deadlines* first_reads = nullptr;  // that loop's
  std::optional<Loop::Deadlines::Key> first_wait;

  void expire_after(Clock::duration d) {
    deadline = Clock::now() + d;
    if (armed > deadline) arm(deadline);
  }
  // The same for the wait for a first request, timed by the loop's timer
  // for those (Loop::first_reads) instead of this connection's own.
  void expire_first_after(Clock::duration d) {
    first_wait = first_reads->add(Clock::now() + d, [weak = weak_from_this()] {
      if (auto c = weak.lock()) c->time_out();
    });
  }
  void expire_never() {
    deadline = Clock::time_point::max();
    if (first_wait) {
      first_reads->remove(*first_wait);
      first_wait.reset();
    }
  }
  // As Beast's stream does on a time-out: the pending operation fails.
  void time_out() {
    deadline = Clock::time_point::max();
    first_wait.reset();
    error_code close_ec;
    socket.close(close_ec);
  }

  void arm(Clock::time_point at) {
    armed = at;
    const std::uint64_t round = ++timer_round;
    timer.expires_at(at);
    timer.async_wait([weak = weak_from_this(), round](const error_code& ec) {
      auto c = weak.lock();
      if (ec || !c || c->timer_round != round) return;
      c->armed = Clock::time_point::max();
      if (c->deadline == Clock::time_point::max()) return;
      if (Clock::now() < c->deadline) {
        c->arm(c->deadline);
        return;
      }
      c->time_out();
    });
  }
};

// Writes what the socket takes at once without a trip through the loop (a
// completed asynchronous write is one more queued step and poll). True when
// nothing is left to wait for: all written, or failed (`ec`).
template <class Buffers>
bool write_now(Conn& conn, const Buffers& buffers, std::size_t& sent, error_code& ec) {
  sent = conn.socket.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec = {};
    return false;
  }
  return ec || sent == asio::buffer_size(buffers);
}

// The remainder after write_now, under the write deadline.
template <class Buffers>
Task<error_code> write_rest_task(std::shared_ptr<Conn> conn, Buffers buffers, std::size_t sent,
                                 Clock::duration limit) {
  error_code ec;
  beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(sent);
  conn->expire_after(limit);
  std::size_t n = 0;
  std::tie(ec, n) = co_await asio::async_write(conn->socket, rest, kInPlace);
  conn->expire_never();
  co_return ec;
}

// The calls that coroutines await: the copies a task keeps of its arguments
// are made here, not as temporaries in the awaiting coroutine's frame (g++ 12
// gives each its own room there, and most frames are allocated per request).
template <class Buffers>
Task<error_code> write_rest(const std::shared_ptr<Conn>& conn, const Buffers& buffers, std::size_t sent,
                            Clock::duration limit) {
  return write_rest_task(conn, buffers, sent, limit);
}

template <class Buffers>
Task<error_code> send_all_task(std::shared_ptr<Conn> conn, Buffers buffers, Clock::duration limit) {
  error_code ec;
  std::size_t sent = 0;
  if (write_now(*conn, buffers, sent, ec)) co_return ec;
  co_return co_await write_rest(conn, buffers, sent, limit);
}

template <class Buffers>
Task<error_code> send_all(const std::shared_ptr<Conn>& conn, const Buffers& buffers, Clock::duration limit) {
  return send_all_task(conn, buffers, limit);
}

// Calls `gone` on the connection's loop when the peer closes while nothing
// reads from the socket; bytes of a next request are left where they are.
// A peeking receive rather than a wait: it looks at once, so a close that
// came before the watch began is not missed. Ended by cancelling the
// socket's operations.
template <class Fn>
void watch_peer(const std::shared_ptr<Conn>& conn, Fn gone) {
  conn->socket.async_receive(asio::buffer(&conn->peek, 1), tcp::socket::message_peek,
                             [conn, gone = std::move(gone)](const error_code& ec, std::size_t n) mutable {
                               if (ec == asio::error::operation_aborted || (!ec && n > 0)) return;
                               conn->peer_closed = true;
                               gone();
                             });
}

// Closing a socket with unread bytes makes the kernel reset the connection,
// which can destroy the answer before the client has read it (a 413 to a
// large upload): stop sending, then drop what the client still sends.
Task<void> drain_unread_body(const std::shared_ptr<Conn>& conn) {
  error_code ec;
  conn->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  std::vector<char> scratch(kBodyReadBlock);
  std::size_t dropped = 0;
  conn->expire_after(kDrainTime);
  while (dropped < kDrainLimit) {
    std::size_t n = 0;
    std::tie(ec, n) = co_await conn->socket.async_read_some(asio::buffer(scratch), kInPlace);
    dropped += n;
    if (ec) break;
  }
  conn->expire_never();
}

// The rest of a body of known length, the start of which may be in
// `buffer`: read straight into the body, with no parser and no second copy.
Task<error_code> read_plain_body(std::shared_ptr<Conn> conn, beast::flat_buffer& buffer, std::string& body,
                                 std::size_t size, Clock::duration timeout) {
  std::size_t got = buffer.size();
  body.resize(size);
  if (got > 0) std::memcpy(body.data(), buffer.data().data(), got);
  buffer.consume(got);
  error_code ec;
  // A body that began in the head's read stopped there because the buffer
  // was full: the rest is mostly in already. It is taken at once then, not
  // through the loop (which polls first), and with no deadline to arm.
  if (got > 0 && got < size) {
    got += conn->socket.read_some(asio::buffer(body.data() + got, size - got), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    if (ec) co_return ec;
    if (got == size) co_return ec;
  }
  conn->expire_after(timeout);
  while (got < size) {
    std::size_t n = 0;
    std::tie(ec, n) =
        co_await conn->socket.async_read_some(asio::buffer(body.data() + got, size - got), kInPlace);
    got += n;
    if (ec) break;
  }
  conn->expire_never();
  co_return ec;
}

void close_socket(Conn& c) {
  error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_both, ec);
  c.socket.close(ec);
  c.deadline = Clock::time_point::max();
  c.armed = Clock::time_point::max();
  ++c.timer_round;
  c.timer.cancel();
}

}  // namespace

struct ServerCore {
  ServerCore(Runtime& rt, ServerOptions o) : runtime(rt), options(std::move(o)) {}

  Runtime& runtime;
  Router router;
  // Whether a layer looks at answers (and so at the request's head after the handler).
  bool has_after = false;
  ServerOptions options;
  // A listening socket per loop, in one SO_REUSEPORT group: the kernel
  // hands each new connection to one of them, so one loop is woken for it
  // and mostly serves it to its end, and a loop that waits for its CPU holds
  // up only its own share of new connections (see Server::bind).
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::uint16_t port = 0;
  // Open connections per loop of the runtime. The kernel's pick is at
  // random: 64 connections fell on four loops as 12, 12, 20 and 20, and the
  // busiest loops then hold up their callers while the others idle.
  std::vector<std::atomic<std::size_t>> served;

  // The loop a connection accepted by loop `own` is best served by: `own`,
  // unless another holds fewer by more than one. A connection that goes
  // elsewhere costs that loop a wake-up, so evenly loaded loops keep theirs.
  std::size_t loop_for(std::size_t own) const {
    std::size_t least = own;
    std::size_t least_count = served[own].load(std::memory_order_relaxed);
    const std::size_t own_count = least_count;
    for (std::size_t i = 0; i < served.size(); ++i) {
      const std::size_t n = served[i].load(std::memory_order_relaxed);
      if (n < least_count) {
        least = i;
        least_count = n;
      }
    }
    return own_count > least_count + 1 ? least : own;
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns;
  std::size_t accepting = 0;  // accept loops running
  std::vector<std::shared_ptr<Signal>> closed_waiters;
  std::atomic<bool> stopping{false};

  bool done_locked() const { return conns.empty() && accepting == 0; }

  void changed() {
    std::vector<std::shared_ptr<Signal>> waiters;
    {
      std::lock_guard lock(mutex);
      if (!done_locked()) return;
      waiters.swap(closed_waiters);
    }
    cv.notify_all();
    for (auto& w : waiters) w->notify();
  }

  void remove(Conn* c) {
    served[c->loop].fetch_sub(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(mutex);
      conns.erase(c);
    }
    changed();
  }

  template <class Fn>
  void each(Fn fn) {
    std::vector<std::shared_ptr<Conn>> list;
    {
      std::lock_guard lock(mutex);
      for (auto& [p, w] : conns)
        if (auto c = w.lock()) list.push_back(std::move(c));
    }
    for (auto& c : list) asio::post(c->socket.get_executor(), [c, fn] { fn(*c); });
  }
};

namespace {

// The request as it is parsed, straight into our own record: Beast's own
// fields would cost an allocation per field and then a copy into ours. The
// body is appended as it comes (Beast's string_body grows the string with
// resize, which zero-fills every block before it copies the bytes over it).
class RequestParser : public bhttp::basic_parser<true> {
 public:
  Request req;
  std::size_t hosts = 0;
  // The last transfer coding named, if any was.
  std::optional<std::string> last_coding;
  // Set when the head was read by scan_plain_head, not by Beast: then the
  // body, if any, is `plain->content_length` bytes read without the parser.
  std::optional<PlainHead> plain;

  bool wants_keep_alive() const { return plain ? plain->keep_alive : keep_alive(); }
  bool body_done() const { return plain ? plain->content_length == 0 : is_done(); }
  std::optional<std::uint64_t> body_length() const {
    if (plain) return plain->content_length;
    auto length = content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }

  // RFC 9112 §6.3: a request whose last transfer coding is not chunked has
  // no length the server can find, and a second Host leaves the target
  // unclear.
  bool framing_valid() const { return hosts <= 1 && (!last_coding || iequals(*last_coding, "chunked")); }

  // Path and query from the target.
  void split_target() {
    std::string_view t = req.target;
    if (auto scheme = t.find("://"); !t.empty() && t.front() != '/' && scheme != std::string_view::npos) {
      // Absolute form (a proxy request): the path starts after the authority.
      auto slash = t.find_first_of("/?", scheme + 3);
      t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
    }
    auto q = t.find('?');
    req.path = std::string(t.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(t.substr(q + 1));
    if (req.path.empty()) req.path = "/";
  }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                       error_code& ec) override {
    ec = {};
    req.method = std::string(method.data(), method.size());
    req.target = std::string(target.data(), target.size());
    req.version = static_cast<unsigned>(version);
    req.headers.reserve(16);
  }
  void on_response_impl(int, beast::string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(bhttp::field name, beast::string_view name_text, beast::string_view value,
                     error_code& ec) override {
    ec = {};
    if (name == bhttp::field::host) ++hosts;
    if (name == bhttp::field::transfer_encoding) {
      std::string_view v(value.data(), value.size());
      while (!v.empty()) {
        auto comma = v.find(',');
        auto item = v.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (!item.empty()) last_coding = std::string(item);
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
      if (!last_coding) last_coding = std::string();
    }
    req.headers.add_copy(std::string_view(name_text.data(), name_text.size()),
                         std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    ec = {};
    if (!length) return;
    if (*length > req.body.max_size()) {
      ec = bhttp::error::buffer_overflow;
      return;
    }
    req.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    ec = {};
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    ec = {};
    req.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }
};

bool headers_valid(const Response& res) {
  for (const auto& h : res.headers)
    if (!is_token(h.name) || !is_valid_header_value(h.value)) return false;
  return true;
}

bool allows_body(unsigned status) { return !(status < 200 || status == 204 || status == 304); }

// The head of an answer, built in one string (what Beast's serializer writes,
// without walking its buffer sequences): the status line, the handler's
// fields but the framing ones, which are ours, then Connection,
// Transfer-Encoding and Content-Length.
std::string head_text(const Response& res, unsigned version, bool keep_alive, bool chunked,
                      std::optional<std::size_t> length, std::string reuse = {}) {
  using namespace std::string_view_literals;
  // The status line, the framing fields and the end take at most 192 bytes.
  std::size_t bound = 192;
  for (const auto& h : res.headers) bound += h.name.size() + h.value.size() + 4;
  HeadWriter out(std::move(reuse), bound);
  out << (version == 10 ? "HTTP/1.0 "sv : "HTTP/1.1 "sv);
  out.number(res.status) << ' ';
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(res.status));
  out << std::string_view(reason.data(), std::min<std::size_t>(reason.size(), 64)) << "\r\n"sv;
  for (const auto& h : res.headers) {
    if (iequals(h.name, "Content-Length") || iequals(h.name, "Transfer-Encoding") ||
        iequals(h.name, "Connection"))
      continue;
    out << h.name << ": "sv << h.value << "\r\n"sv;
  }
  if (version == 10 && keep_alive) out << "Connection: keep-alive\r\n"sv;
  if (version != 10 && !keep_alive) out << "Connection: close\r\n"sv;
  if (chunked) out << "Transfer-Encoding: chunked\r\n"sv;
  if (length) {
    out << "Content-Length: "sv;
    out.number(*length) << "\r\n"sv;
  }
  out << "\r\n"sv;
  return std::move(out).done();
}

// An answer with its whole body: the head, and the body unless none is sent.
struct PlainAnswer {
  std::string head;
  bool with_body = false;
  std::array<asio::const_buffer, 2> buffers(const Response& res) const {
    return {asio::buffer(head), with_body ? asio::buffer(res.body) : asio::const_buffer()};
  }
};

PlainAnswer plain_answer(const Response& res, bool head, unsigned version, bool keep_alive,
                         std::string reuse = {}) {
  const bool body = allows_body(res.status);
  std::optional<std::size_t> length;
  // A HEAD answer of a stream has no length to tell.
  if (body && !(head && (res.stream || res.source))) length = res.body.size();
  return {head_text(res, version, keep_alive, false, length, std::move(reuse)),
          !head && body && !res.body.empty()};
}

Task<bool> write_plain(std::shared_ptr<ServerCore> core, std::shared_ptr<Conn> conn, Response res, bool head,
                       unsigned version, bool keep_alive) {
  const PlainAnswer answer = plain_answer(res, head, version, keep_alive);
  const error_code ec = co_await send_all(conn, answer.buffers(res), core->options.write_timeout);
  co_return !ec;
}

// A plain-text answer whose Response is made here, not in the caller's frame.
Task<bool> write_text(const std::shared_ptr<ServerCore>& core, const std::shared_ptr<Conn>& conn,
                      unsigned status, std::string_view text) {
  return write_plain(core, conn, Response::text(status, std::string(text)), false, 11, false);
}

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// One piece of a streamed body (never empty), framed as a chunk unless the
// body is close-delimited; with `head`, the answer's head goes first in the
// same write. The size line is written here: walking Beast's concatenated
// chunk buffers cost more than the rest of the write. Written at once where
// the socket takes it (write_now): no task of its own per piece.
struct FramedPiece {
  FramedPiece(bool chunked, std::string_view bytes, std::string_view head = {}) {
    char* end = std::to_chars(size_line.data(), size_line.data() + size_line.size(), bytes.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    buffers = {asio::buffer(head), asio::buffer(size_line.data(), chunked ? end - size_line.data() : 0),
               asio::buffer(bytes), asio::buffer(chunked ? kCrlf : std::string_view())};
  }
  FramedPiece(const FramedPiece&) = delete;  // the buffers point into it
  FramedPiece& operator=(const FramedPiece&) = delete;
  std::array<char, 2 * sizeof(std::size_t) + 2> size_line;
  std::array<asio::const_buffer, 4> buffers;
};

// A channel read as a source, so that one writer serves both kinds of body.
// The popped chunk is held until the next call, as a source's bytes are.
class ChannelSource final : public BodySource {
 public:
  explicit ChannelSource(BodyReceiver rx) : rx_(std::move(rx)) {}
  std::optional<Piece> ready() override {
    if (cancelled_) return Piece{.broken = true};
    auto item = rx_.try_pop();
    if (auto* chunk = std::get_if<std::string>(&item)) {
      held_ = std::move(*chunk);
      return Piece{.bytes = held_};
    }
    if (std::holds_alternative<BodyReceiver::Closed>(item)) {
      Piece last;
      last.end = !rx_.aborted();
      last.broken = rx_.aborted();
      return last;
    }
    return std::nullopt;
  }
  Task<Piece> next() override {
    std::optional<Piece> piece = ready();
    while (!piece) {
      co_await rx_.signal()->wait_for(std::chrono::hours(1));
      piece = ready();
    }
    co_return *piece;
  }
  void cancel() override {
    cancelled_ = true;
    rx_.signal()->notify();
  }

 private:
  BodyReceiver rx_;
  std::string held_;
  bool cancelled_ = false;
};

// Sends the head, then the body piece by piece as its source gives it. Each
// piece is written before the next is asked for, so the socket's own room
// holds the producer back. False when the connection cannot be used any more.
Task<bool> write_streamed(std::shared_ptr<ServerCore> core, std::shared_ptr<Conn> conn, Response res,
                          unsigned version, bool keep_alive) {
  std::shared_ptr<BodySource> src = std::move(res.source);
  if (res.stream) src = std::make_shared<ChannelSource>(std::move(*res.stream));
  res.stream.reset();
  const bool chunked = version >= 11;
  const auto limit = core->options.write_timeout;
  error_code ec;
  std::string head = head_text(res, version, chunked && keep_alive, chunked, std::nullopt);
  auto piece = src->ready();
  if (piece && !piece->end && !piece->broken && !piece->bytes.empty()) {
    {
      const FramedPiece framed(chunked, piece->bytes, head);
      std::size_t sent = 0;
      if (!write_now(*conn, framed.buffers, sent, ec))
        ec = co_await write_rest(conn, framed.buffers, sent, limit);
    }
    piece.reset();
  } else if (piece && piece->end && chunked) {
    // An empty body: head and last chunk in one write.
    const std::array<asio::const_buffer, 2> both = {asio::buffer(head), asio::buffer(kLastChunk)};
    ec = co_await send_all(conn, both, limit);
    co_return !ec;
  } else {
    ec = co_await send_all(conn, asio::buffer(head), limit);
  }
  if (ec) co_return false;
  conn->stream_source = src;
  // A client that leaves while the producer is quiet ends the wait for it.
  // Not while a piece is being written: the source's bytes must outlive the
  // write (a peer that only shut its sending side still takes them); the
  // loop ends after it, and the dropped source ends the producer.
  conn->peer_closed = false;
  watch_peer(conn, [weak = std::weak_ptr<BodySource>(src), c = conn.get()] {
    if (c->piece_in_flight) return;
    if (auto s = weak.lock()) s->cancel();
  });
  bool ok = true;
  for (;;) {
    if (!piece) {
      // A caller gone during the last write is not waited for again.
      if (conn->forced || conn->peer_closed) {
        ok = false;
        break;
      }
      piece = src->ready();
      if (!piece) piece = co_await src->next();
    }
    if (conn->forced || conn->peer_closed || piece->broken) {
      ok = false;  // no last chunk: the close tells the client the body broke
      break;
    }
    if (piece->end) {
      if (chunked) {
        ec = co_await send_all(conn, asio::buffer(kLastChunk), limit);
        ok = !ec;
      } else {
        ok = false;  // the end of a close-delimited body is the close
      }
      break;
    }
    if (!piece->bytes.empty()) {
      conn->piece_in_flight = true;
      {
        const FramedPiece framed(chunked, piece->bytes);
        std::size_t sent = 0;
        if (!write_now(*conn, framed.buffers, sent, ec))
          ec = co_await write_rest(conn, framed.buffers, sent, limit);
      }
      conn->piece_in_flight = false;
      if (ec) {
        ok = false;
        break;
      }
    }
    piece.reset();
  }
  conn->stream_source.reset();
  conn->socket.cancel(ec);  // the watch above
  co_return ok;
}

// The running handler's view of its caller: its first watch starts
// watching the socket, on the connection's own thread.
class CallerGone final : public Flag, public std::enable_shared_from_this<CallerGone> {
 public:
  explicit CallerGone(const std::shared_ptr<Conn>& conn) : conn_(conn) {}

 private:
  void first_watched() override {
    auto c = conn_.lock();
    if (!c) return;
    asio::dispatch(c->socket.get_executor(), [c, weak_gone = weak_from_this()] {
      auto flag = weak_gone.lock();
      if (!flag || c->handler_gone != flag || c->watching) return;
      c->watching = true;
      watch_peer(c, [weak_gone] {
        if (auto f = weak_gone.lock()) f->set();
      });
    });
  }

  std::weak_ptr<Conn> conn_;
};

// The steps of a request that never wait stand outside serve: g++ 12 gives
// every local and temporary of a coroutine room of its own in the frame, and
// serve's frame is allocated per request, where one over 1 KB misses Asio's
// recycling and takes malloc's slow path.

void set_text(Response& to, unsigned status, std::string_view text) {
  to = Response::text(status, std::string(text));
}

// Who answers: a before-layer or the router itself (into `answer`), or the handler.
struct Routed {
  const Handler* handler = nullptr;
  std::size_t passed = 0;  // the before-layers run, the answering one excluded
  bool answered = false;
};

Routed route(const ServerCore& core, Request& req, Response& answer) {
  Routed out;
  const auto& layers = core.router.layers();
  for (; out.passed < layers.size(); ++out.passed) {
    if (!layers[out.passed].before) continue;
    if (auto r = layers[out.passed].before(req)) {
      answer = std::move(*r);
      out.answered = true;
      return out;
    }
  }
  auto match = core.router.match(req);
  if (match.answer) {
    answer = std::move(*match.answer);
    out.answered = true;
  }
  out.handler = match.handler;
  return out;
}

// The handler's task. Started here, its request (taken by value) is a
// temporary of this function instead of serve's frame.
Task<Response> start_handler(const Handler& handler, Request& req) { return handler(std::move(req)); }

enum class BodyRead { Taken, Unread, Failed };

bool expects_continue(const Request& req) {
  const auto expect = req.headers.get("Expect");
  return expect && iequals(*expect, "100-continue");
}

// A plain body of `size` bytes, when all of it is in the buffer.
bool take_from_buffer(beast::flat_buffer& buffer, std::string& body, std::size_t size) {
  if (buffer.size() < size) return false;
  body.assign(static_cast<const char*>(buffer.data().data()), size);
  buffer.consume(size);
  return true;
}

// The body when it came in with the head, as it mostly does, or an answer
// (Unread) that leaves it unread; nullopt when it takes a wait (read_body).
std::optional<BodyRead> take_buffered_body(const ServerOptions& opt, beast::flat_buffer& buffer,
                                           RequestParser& parser, Request& req, Response& answer) {
  const auto length = parser.body_length();
  if (length && *length > opt.body_limit) {
    set_text(answer, 413, opt.body_limit_text);
    return BodyRead::Unread;
  }
  if (!parser.plain || expects_continue(req)) return std::nullopt;
  if (!take_from_buffer(buffer, req.body, static_cast<std::size_t>(*length))) return std::nullopt;
  return BodyRead::Taken;
}

// The body that take_buffered_body left: after a 100 Continue where the
// client waits for one, the rest of a plain body, or a body Beast parses.
Task<BodyRead> read_body(const std::shared_ptr<ServerCore>& core, const std::shared_ptr<Conn>& conn,
                         beast::flat_buffer& buffer, RequestParser& parser, Request& req, Response& answer) {
  const auto& opt = core->options;
  error_code ec;
  if (expects_continue(req)) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    ec = co_await send_all(conn, asio::buffer(kContinue.data(), kContinue.size()), opt.write_timeout);
    if (ec) co_return BodyRead::Failed;
  }
  if (parser.plain) {
    const auto size = static_cast<std::size_t>(*parser.body_length());
    if (!take_from_buffer(buffer, req.body, size)) {
      ec = co_await read_plain_body(conn, buffer, req.body, size, opt.read_timeout);
      if (ec) co_return BodyRead::Failed;
    }
    co_return BodyRead::Taken;
  }
  parser.body_limit(opt.body_limit);
  // A body that came in with the head is parsed here: Beast's read
  // queues its completion (one more poll) when it needs no read, and the
  // buffer needs no room for more.
  parser.eager(true);
  while (buffer.size() > 0 && !parser.is_done()) {
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || used == 0) break;
  }
  if (!ec && !parser.is_done()) {
    // Left small, the buffer would have a body read 512 bytes at a time.
    buffer.reserve(kBodyReadBlock);
    conn->expire_after(opt.read_timeout);
    ec = co_await parse_read::read(conn->socket, buffer, parser, parse_read::Part::Whole);
    conn->expire_never();
  }
  if (ec == bhttp::error::body_limit) {
    set_text(answer, 413, opt.body_limit_text);
    co_return BodyRead::Unread;
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
      ec != bhttp::error::partial_message && ec != bhttp::error::end_of_stream) {
    // A malformed body (broken chunk framing): the client is still there to be told.
    set_text(answer, 400, "Failed to buffer the request body: " + ec.message());
    co_return BodyRead::Unread;
  }
  if (ec) co_return BodyRead::Failed;
  req.body = std::move(parser.req.body);
  co_return BodyRead::Taken;
}

// What the after-layers see of the request: the handler takes it.
std::unique_ptr<Request> head_for_after_layers(const Request& req) {
  auto head = std::make_unique<Request>();
  head->method = req.method;
  head->target = req.target;
  head->path = req.path;
  head->query = req.query;
  head->version = req.version;
  head->headers = req.headers;
  head->params = req.params;
  return head;
}

void run_after_layers(const ServerCore& core, std::size_t passed, const Request& head, Response& res) {
  const auto& layers = core.router.layers();
  for (std::size_t i = passed == layers.size() ? layers.size() : passed; i-- > 0;)
    if (layers[i].after) layers[i].after(head, res);
}

// Where write_plain_now left off, under the write deadline.
Task<error_code> write_plain_rest(const std::shared_ptr<Conn>& conn, const PlainAnswer& left,
                                  const Response& res, std::size_t sent, Clock::duration limit) {
  return write_rest(conn, left.buffers(res), sent, limit);
}

// A streamed answer; the answer moves into the writer's frame from here.
Task<bool> write_stream(const std::shared_ptr<ServerCore>& core, const std::shared_ptr<Conn>& conn,
                        Response& res, unsigned version, bool keep_alive) {
  return write_streamed(core, conn, std::move(res), version, keep_alive);
}

// The whole answer at once where the socket takes it, as it mostly does; the
// head's string goes back to the thread for the next one. False with what is
// left in `left` and `sent`.
bool write_plain_now(Conn& conn, const Response& res, bool head_only, unsigned version, bool keep_alive,
                     std::optional<PlainAnswer>& left, std::size_t& sent, error_code& ec) {
  thread_local std::string kept_head;
  PlainAnswer answer = plain_answer(res, head_only, version, keep_alive, std::move(kept_head));
  if (write_now(conn, answer.buffers(res), sent, ec)) {
    kept_head = std::move(answer.head);
    return true;
  }
  left = std::move(answer);
  return false;
}

// One request whose head has come in; false when the connection must end.
// The session awaits it at once and holds core and connection meanwhile: by
// reference, which spares two shared counts per request (the core's shared by
// every loop).
Task<bool> serve(const std::shared_ptr<ServerCore>& core, const std::shared_ptr<Conn>& conn,
                 beast::flat_buffer& buffer, RequestParser& parser) {
  error_code ec;
  if (!parser.framing_valid()) {
    co_await write_text(core, conn, 400, "bad request");
    co_return false;
  }
  parser.split_target();
  Request req = std::move(parser.req);
  // The body (its room reserved from the head) is still to come into the parser.
  parser.req.body = std::move(req.body);
  bool keep_alive = parser.wants_keep_alive();
  bool body_pending = !parser.body_done();
  Response res;
  Routed routed = route(*core, req, res);
  if (!routed.answered && body_pending) {
    auto got = take_buffered_body(core->options, buffer, parser, req, res);
    if (!got) got = co_await read_body(core, conn, buffer, parser, req, res);
    if (*got == BodyRead::Failed) co_return false;
    if (*got == BodyRead::Taken) body_pending = false;
    if (*got == BodyRead::Unread) routed.answered = true;
  }
  if (body_pending) {
    keep_alive = false;  // an unread body leaves the stream unusable
    conn->unread_body = true;
  }

  const bool head_only = req.is_head();
  const unsigned version = req.version == 10 ? 10 : 11;
  std::unique_ptr<Request> head;
  if (core->has_after) head = head_for_after_layers(req);
  // No co_await inside a conditional expression: g++ 12 frees its temporaries early.
  if (!routed.answered) {
    // While the handler runs nothing reads the socket: watch it, so that a
    // caller who leaves (or a force-close) ends waits on other things. The
    // watch costs a receive and its cancel, so it begins only once the
    // handler shows it waits on the caller.
    auto gone = std::make_shared<CallerGone>(conn);
    req.caller_gone = gone;
    conn->handler_gone = gone;
    conn->peer_closed = false;
    bool failed = false;
    try {
      res = co_await start_handler(*routed.handler, req);
    } catch (...) {
      failed = true;
    }
    if (failed) set_text(res, 500, "internal server error");
    conn->handler_gone.reset();
    if (conn->watching) {
      conn->watching = false;
      error_code cancel_ec;
      conn->socket.cancel(cancel_ec);
    }
    // A peer that only shut its sending side still gets the answer.
    if (conn->forced) co_return false;
  }
  if (head) run_after_layers(*core, routed.passed, *head, res);
  if (!headers_valid(res)) set_text(res, 500, "invalid response header");

  if (core->stopping) keep_alive = false;
  bool ok;
  if ((res.stream || res.source) && !head_only) {
    ok = co_await write_stream(core, conn, res, version, keep_alive);
  } else {
    std::optional<PlainAnswer> left;
    std::size_t sent = 0;
    if (!write_plain_now(*conn, res, head_only, version, keep_alive, left, sent, ec))
      ec = co_await write_plain_rest(conn, *left, res, sent, core->options.write_timeout);
    ok = !ec;
  }
  co_return ok&& keep_alive;
}

Task<void> session(std::shared_ptr<ServerCore> core, std::shared_ptr<Conn> conn) {
  beast::flat_buffer buffer;
  const auto& opt = core->options;
  // A new connection's first request is mostly in by the time the session
  // starts: it is read at once. An awaited read completes through the loop,
  // and the loop polls first.
  bool first = true;
  bool fresh = true;  // no request read yet
  for (;;) {
    if (core->stopping || conn->forced) break;
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(opt.header_limit));
    parser.body_limit(boost::none);  // checked below, after the guard has seen the head
    error_code ec;
    conn->idle = true;
    // Armed only before a wait: arming the loop's earliest timer is a system call.
    bool timed = false;
    // The read steps written out here, not awaited as a task: a frame per request less.
    std::size_t searched = 0;
    for (;;) {
      const auto in = buffer.data();
      PlainHead plain;
      const auto scan = scan_plain_head(std::string_view(static_cast<const char*>(in.data()), in.size()),
                                        opt.header_limit, searched, parser.req, plain);
      if (scan == HeadScan::Parsed) {
        buffer.consume(plain.size);
        parser.hosts = plain.hosts;
        parser.plain = plain;
        break;
      }
      // Beast sees a head that is not complete yet too: it keeps what a
      // close at this point means.
      if (parse_read::parse_buffered(parser, buffer, parse_read::Part::Head, ec)) break;
      const auto room = parse_read::read_room(buffer, ec);
      if (ec) break;
      if (first) {
        first = false;
        const std::size_t n = conn->socket.read_some(room, ec);
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
          if (parse_read::take_read(parser, buffer, n, ec)) break;
          continue;
        }
        ec = {};
      }
      if (!timed) {
        if (fresh) {
          conn->expire_first_after(opt.read_timeout);
        } else {
          conn->expire_after(opt.read_timeout);
        }
        timed = true;
      }
      std::size_t n = 0;
      std::tie(ec, n) = co_await conn->socket.async_read_some(room, kInPlace);
      if (parse_read::take_read(parser, buffer, n, ec)) break;
    }
    fresh = false;
    conn->expire_never();
    conn->idle = false;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await write_text(core, conn, 431, "request header fields too large");
      } else if (ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
                 ec != beast::error::timeout && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::bad_descriptor) {
        co_await write_text(core, conn, 400, "bad request");
      }
      break;
    }

    // The rest in a task of its own, so that an idle connection keeps only
    // this small frame while it waits for its next request.
    const bool more = co_await serve(core, conn, buffer, parser);
    if (!more) break;
    if (buffer.size() == 0) {
      // An idle keep-alive connection holds no buffer (as nginx does): the
      // next request's first read allocates one again.
      buffer.shrink_to_fit();
      // On a busy loop the next request's read waits for the work already
      // queued: Asio tries a receive the moment a read starts, which just
      // after our answer mostly fails. The session runs on the socket's loop:
      // posted to its own executor, the resumption is not dispatched twice.
      if (awaited_answers > 0) co_await asio::post(asio::deferred);
    }
  }
  if (conn->unread_body && !core->stopping && !conn->forced) co_await drain_unread_body(conn);
  close_socket(*conn);
  core->remove(conn.get());
}

// Has the kernel hand each new connection, at random, to one of the first
// `count` sockets of the SO_REUSEPORT group of `fd`: those of this server,
// which joined it first. A socket that another program of the same user
// adds later, with SO_REUSEPORT of its own, is never picked.
bool steer_to_first(int fd, std::size_t count) {
  sock_filter code[] = {
      {BPF_LD | BPF_W | BPF_ABS, 0, 0, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM)},
      {BPF_ALU | BPF_MOD | BPF_K, 0, 0, static_cast<std::uint32_t>(count)},
      {BPF_RET | BPF_A, 0, 0, 0},
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

// Takes the connections waiting on the listening socket of loop `index`,
// each served to its end by this loop, or by the least loaded one when this
// one holds more (ServerCore::loop_for), then waits for the socket to become
// readable again. The socket is edge-triggered: a wait arms it again (a
// connection already there counts), and it is queued before this loop
// polls again, so no arrival is missed.
Task<void> accept_loop(std::shared_ptr<ServerCore> core, std::size_t index) {
  tcp::acceptor& acceptor = *core->acceptors[index];
  auto& loops = core->runtime.impl().loops;
  bool wait = false;                      // for the listening socket, before the next accept
  bool drained = true;                    // the backlog was found empty before this run of accepts
  std::optional<bool> nodelay_inherited;  // known after the first accept
  for (;;) {
    if (core->stopping || !acceptor.is_open()) break;
    error_code ec;
    if (wait) {
      wait = false;
      std::tie(ec) = co_await acceptor.async_wait(tcp::acceptor::wait_read, kInPlace);
      if (ec == asio::error::operation_aborted) break;
      continue;
    }
    const std::size_t target = core->loop_for(index);
    tcp::socket socket = acceptor.accept(*loops[target], ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      wait = true;
      drained = true;
      continue;
    }
    const bool first = std::exchange(drained, false);
    if (core->stopping || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      co_await sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Linux hands the listening socket's TCP_NODELAY on to the accepted ones
    // (set at bind): a system call per connection less. Checked on the first.
    if (!nodelay_inherited) {
      tcp::no_delay got;
      socket.get_option(got, ec);
      nodelay_inherited = !ec && got.value();
    }
    if (!*nodelay_inherited) socket.set_option(tcp::no_delay(true), ec);
    // Writes are tried at once (send_all): they must not block the loop.
    socket.non_blocking(true, ec);
    auto conn = std::make_shared<Conn>(std::move(socket));
    conn->loop = target;
    conn->first_reads = &loops[target]->first_reads;
    core->served[target].fetch_add(1, std::memory_order_relaxed);
    {
      std::lock_guard lock(core->mutex);
      core->conns.emplace(conn.get(), conn);
    }
    // The first connection since the backlog was empty: the listening
    // socket is waited on straight away instead of tried again (an accept
    // that mostly fails), and the wait arms it, so a connection that is
    // already there wakes it too and the rest of a burst is then taken in a
    // row. The wait is started before the session runs up to its first wait:
    // arming is a system call, and after the session's upstream request it
    // would hold up the upstream, which on loopback often waits for this CPU.
    if (first) {
      std::tie(ec) = co_await asio::async_initiate<decltype(kInPlace), void(error_code)>(
          [&](auto handler) {
            acceptor.async_wait(tcp::acceptor::wait_read, std::move(handler));
            asio::co_spawn(conn->socket.get_executor(), session(core, conn), asio::detached);
          },
          kInPlace);
      if (ec == asio::error::operation_aborted) break;
      continue;
    }
    asio::co_spawn(conn->socket.get_executor(), session(core, conn), asio::detached);
    // The next accept, which mostly fails and then arms the wait, queues
    // behind what the session just started: an upstream that answered at
    // once is passed on first. A flood of connections then also takes turns
    // with the loop's other work.
    co_await asio::post(acceptor.get_executor(), asio::deferred);
  }
  // Closed here, not only by the close that begin_shutdown queues: a loop
  // that saw `stopping` first would otherwise let shutdown return while the
  // port still takes connections.
  if (core->stopping) {
    error_code ec;
    acceptor.close(ec);
  }
  {
    std::lock_guard lock(core->mutex);
    --core->accepting;
  }
  core->changed();
}

}  // namespace

namespace {

// A listening socket on `ep` for `loop`; in the port's SO_REUSEPORT group
// when `group`.
std::expected<std::unique_ptr<tcp::acceptor>, error_code> listen_at(asio::io_context& loop,
                                                                    const tcp::endpoint& ep, bool group) {
  error_code ec;
  auto acceptor = std::make_unique<tcp::acceptor>(loop);
  acceptor->open(ep.protocol(), ec);
  if (ec) return std::unexpected(ec);
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor->set_option(tcp::no_delay(true), ec);  // for the accepted sockets; each is set where this fails
  if (group) {
    const int on = 1;
    if (::setsockopt(acceptor->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
      return std::unexpected(error_code(errno, boost::system::system_category()));
  }
  acceptor->bind(ep, ec);
  if (ec) return std::unexpected(ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  // Accepts are tried before each wait (accept_loop).
  acceptor->non_blocking(true, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

}  // namespace

std::expected<std::unique_ptr<Server>, fsio::IoError> Server::bind(Runtime& runtime, ServerOptions options) {
  auto core = std::make_shared<ServerCore>(runtime, std::move(options));
  error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), core->options.port);
  auto fail = [](const error_code& e) {
    return std::unexpected(e.category() == boost::system::system_category()
                               ? fsio::IoError::from_errno(e.value())
                               : fsio::IoError::custom(fsio::IoError::Kind::Other, e.message()));
  };
  auto& loops = runtime.impl().loops;
  core->served = std::vector<std::atomic<std::size_t>>(loops.size());
  bool group = loops.size() > 1;
  // A port asked for by number must be free, as it must for a single
  // listener: SO_REUSEPORT alone would let this server join a group that
  // another program of the same user bound with it. A bind without it fails
  // on any listener there, in a group or not.
  if (group && ep.port() != 0) {
    tcp::acceptor probe(*loops.front());
    probe.open(ep.protocol(), ec);
    if (ec) return fail(ec);
    probe.set_option(tcp::acceptor::reuse_address(true), ec);
    probe.bind(ep, ec);
    if (ec) return fail(ec);
  }
  auto first = listen_at(*loops.front(), ep, group);
  if (!first) return fail(first.error());
  core->port = (*first)->local_endpoint(ec).port();
  if (ec) return fail(ec);
  ep.port(core->port);
  // Steered before the others join, so that the kernel never picks a socket
  // by its own hash. Without the steering, a socket that joined the group
  // later would get its share of connections: one plain listener then takes
  // them all.
  if (group && !steer_to_first((*first)->native_handle(), loops.size())) {
    first->reset();
    group = false;
    first = listen_at(*loops.front(), ep, false);
    if (!first) return fail(first.error());
  }
  core->acceptors.push_back(std::move(*first));
  for (std::size_t i = 1; group && i < loops.size(); ++i) {
    auto next = listen_at(*loops[i], ep, true);
    if (!next) return fail(next.error());
    core->acceptors.push_back(std::move(*next));
  }
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

Server::~Server() { shutdown(std::chrono::milliseconds(0)); }

std::uint16_t Server::port() const { return core_->port; }

void Server::start(Router router) {
  {
    std::lock_guard lock(core_->mutex);
    if (core_->accepting > 0 || core_->stopping) return;
    core_->accepting = core_->acceptors.size();
  }
  core_->router = std::move(router);
  for (const auto& l : core_->router.layers())
    core_->has_after = core_->has_after || static_cast<bool>(l.after);
  for (std::size_t i = 0; i < core_->acceptors.size(); ++i)
    asio::co_spawn(core_->acceptors[i]->get_executor(), accept_loop(core_, i), asio::detached);
}

void Server::begin_shutdown() {
  if (core_->stopping.exchange(true)) return;
  auto core = core_;
  for (auto& acceptor : core->acceptors) {
    asio::post(acceptor->get_executor(), [core, a = acceptor.get()] {
      error_code ec;
      a->close(ec);
    });
  }
  core->each([](Conn& c) {
    if (c.idle) close_socket(c);
  });
}

void Server::force_close() {
  begin_shutdown();
  core_->each([](Conn& c) {
    c.forced = true;
    close_socket(c);
    // The socket is closed: no write from the source's bytes goes on.
    if (c.stream_source) c.stream_source->cancel();
    if (c.handler_gone) c.handler_gone->set();
  });
}

Task<void> Server::wait_closed() {
  auto signal = Signal::make();
  for (;;) {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->done_locked()) co_return;
      core_->closed_waiters.push_back(signal);
    }
    co_await signal->wait_for(std::chrono::seconds(1));
  }
}

void Server::shutdown(std::chrono::milliseconds grace) {
  begin_shutdown();
  std::unique_lock lock(core_->mutex);
  core_->cv.wait_for(lock, grace, [&] { return core_->done_locked(); });
  if (core_->done_locked()) return;
  lock.unlock();
  force_close();
  lock.lock();
  // Bounded: a runtime that has already stopped runs none of the closes.
  core_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return core_->done_locked(); });
}

std::size_t Server::open_connections() const {
  std::lock_guard lock(core_->mutex);
  return core_->conns.size();
}

}  // namespace tv4::http
