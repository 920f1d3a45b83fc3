// The engine's outbound HTTP/1.1 exchanges; includes Beast.
#include "http/upstream.hpp"

// g++ 12 pairs Asio's coroutine frame allocator with the frame's sized
// delete once it inlines the frames here, and wrongly calls them mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <unordered_map>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "http/async.hpp"
#include "http/awaited.hpp"
#include "http/beast_names.hpp"
#include "http/chunked_body.hpp"
#include "http/head_writer.hpp"
#include "http/in_place.hpp"
#include "http/parse_read.hpp"
#include "http/plain_head.hpp"

namespace tv4::http {

namespace {

constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kMaxIdle = 64;
constexpr std::uint32_t kHeaderLimit = 256 * 1024;
// The most of an answer the kernel holds for us while the caller does not
// read: about what it grows a receive window to with stock settings.
constexpr int kAnswerWindow = 4 * 1024 * 1024;

struct PooledConn {
  explicit PooledConn(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  beast::flat_buffer buffer;
  std::string piece;  // body bytes on their way to the reader
  std::string key;
  Clock::time_point idle_since;
};

// The idle keep-alive connections of one loop; touched only on that loop.
struct Pool : std::enable_shared_from_this<Pool> {
  explicit Pool(asio::io_context& loop) : io(loop) {}
  asio::io_context& io;
  std::unordered_map<std::string, std::vector<std::shared_ptr<PooledConn>>> idle;
  std::size_t idle_count = 0;
  std::atomic<bool> shut{false};  // read by cancel and resume from any thread

  std::chrono::seconds max_idle{90};

  std::shared_ptr<PooledConn> take(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& list = it->second;
    const auto now = Clock::now();
    while (!list.empty()) {
      auto c = std::move(list.back());
      list.pop_back();
      --idle_count;
      if (now - c->idle_since <= max_idle) return c;
      error_code ec;
      c->socket.close(ec);
    }
    return nullptr;
  }

  // Not watched while idle: a wait would cost a system call and a wake-up
  // per exchange. One the upstream closed meanwhile fails before any answer
  // byte and the exchange is tried again on a fresh connection.
  void put(std::shared_ptr<PooledConn> c) {
    error_code ec;
    const auto now = Clock::now();
    auto& list = idle[c->key];
    std::erase_if(list, [&](const std::shared_ptr<PooledConn>& old) {
      if (now - old->idle_since <= max_idle) return false;
      old->socket.close(ec);
      --idle_count;
      return true;
    });
    if (shut || idle_count >= kMaxIdle) {
      c->socket.close(ec);
      return;
    }
    c->idle_since = now;
    ++idle_count;
    list.push_back(std::move(c));
  }

  void shut_down() {
    shut = true;
    for (auto& [key, list] : idle) {
      for (auto& c : list) {
        error_code ec;
        c->socket.close(ec);
      }
    }
    idle.clear();
    idle_count = 0;
  }
};

class PoolService : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit PoolService(asio::execution_context& ctx)
      : service(ctx), pool_(std::make_shared<Pool>(static_cast<asio::io_context&>(ctx))) {}
  const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  void shutdown() override { pool_->shut_down(); }
  std::shared_ptr<Pool> pool_;
};

UpstreamFailure cancelled_failure() { return {UpstreamFailure::Kind::Cancelled, "transfer cancelled"}; }
UpstreamFailure receive_failure(const error_code& ec) {
  return {UpstreamFailure::Kind::Transfer, "Failure when receiving data: " + ec.message()};
}

std::string head_text(const UpstreamRequest& r, std::string reuse) {
  using namespace std::string_view_literals;
  // The request line's and the framing field's fixed parts, the port and
  // the length take at most 128 bytes.
  std::size_t bound = 128 + r.method.size() + r.target.size() + r.host.size();
  for (const auto& h : r.headers) bound += h.name.size() + h.value.size() + 4;
  HeadWriter out(std::move(reuse), bound);
  out << r.method << ' ' << r.target << " HTTP/1.1\r\nHost: "sv << r.host;
  if (r.port != 80) {
    out << ':';
    out.number(r.port);
  }
  out << "\r\n"sv;
  for (const auto& h : r.headers) {
    if (iequals(h.name, "Host") || iequals(h.name, "Content-Length") ||
        iequals(h.name, "Transfer-Encoding") || iequals(h.name, "Expect"))
      continue;
    out << h.name << ": "sv << h.value << "\r\n"sv;
  }
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH" || !r.body.empty()) {
    out << "Content-Length: "sv;
    out.number(r.body.size()) << "\r\n"sv;
  }
  out << "\r\n"sv;
  return std::move(out).done();
}

// A request write that goes on after the send returned, with the head it writes.
struct WriteState {
  std::string head;
  bool done = false;
  error_code ec;
};

// The answer as it is parsed: the head straight into the exchange's own
// list (Beast's fields would cost an allocation per field, then a copy),
// body bytes appended to `out`.
class ResponseParser : public bhttp::basic_parser<false> {
 public:
  ResponseParser(std::vector<Header>& headers, std::string& out) : headers_(headers), out_(out) {}
  unsigned status() const { return status_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int, error_code& ec) override {
    ec = {};
  }
  void on_response_impl(int code, beast::string_view, int, error_code& ec) override {
    ec = {};
    status_ = static_cast<unsigned>(code);
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     error_code& ec) override {
    ec = {};
    headers_.emplace_back(std::string_view(name.data(), name.size()),
                          std::string_view(value.data(), value.size()), std::in_place);
  }
  void on_header_impl(error_code& ec) override { ec = {}; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    ec = {};
    out_.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code& ec) override { ec = {}; }
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    ec = {};
    out_.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  std::vector<Header>& headers_;
  std::string& out_;
  unsigned status_ = 0;
};

}  // namespace

// Touched on its loop only, but for `cancelled` and the pool's `shut`.
struct UpstreamCall::State : std::enable_shared_from_this<UpstreamCall::State> {
  State(std::shared_ptr<Pool> p, UpstreamRequest&& r) : pool(std::move(p)), request(std::move(r)) {}
  ~State() {
    if (conn) {
      error_code ec;
      conn->socket.close(ec);
    }
  }

  std::shared_ptr<Pool> pool;
  UpstreamRequest request;
  std::atomic<bool> cancelled{false};
  std::shared_ptr<PooledConn> conn;
  // How the request's write went: here when the socket took it at once,
  // else in `writing`, which the write under way keeps.
  bool write_done = false;
  error_code write_ec;
  std::shared_ptr<WriteState> writing;
  std::optional<ResponseParser> parser;
  // Set when the head was read by scan_plain_answer_head: then the body is
  // `plain->content_length` more bytes or `chunks`, read without the parser.
  std::optional<PlainHead> plain;
  ChunkedBody chunks;
  unsigned status = 0;
  std::vector<Header> headers;
  bool ended = false;

  void close() {
    if (!conn) return;
    error_code ec;
    conn->socket.close(ec);
    conn.reset();
  }

  // The connection's end: back to the pool when it is sure to be clean.
  void release() {
    ended = true;
    if (!conn) return;
    const bool keep_alive = plain ? plain->keep_alive : parser->keep_alive();
    if (status != 101 && keep_alive && sent() && !send_error() && conn->buffer.size() == 0) {
      pool->put(std::move(conn));
      conn.reset();
    } else {
      close();
    }
  }

  // The exchange ends here: nothing more is read.
  std::unexpected<UpstreamFailure> end_with(UpstreamFailure failure) {
    ended = true;
    close();
    return std::unexpected(std::move(failure));
  }

  void cancel() {
    cancelled = true;
    if (pool->shut) return;
    asio::post(pool->io, [self = shared_from_this()] { self->close(); });
  }

  bool sent() const { return writing ? writing->done : write_done; }
  error_code send_error() const { return writing ? writing->ec : write_ec; }

  Task<std::optional<UpstreamFailure>> connect(std::shared_ptr<PooledConn> c);
  void send();
  Task<std::optional<UpstreamFailure>> open();
  std::optional<std::expected<std::string_view, UpstreamFailure>> read_ready();
  Task<std::expected<std::string_view, UpstreamFailure>> read(bool wait);
};

// Opens a fresh connection; a failure is what the caller is told.
Task<std::optional<UpstreamFailure>> UpstreamCall::State::connect(std::shared_ptr<PooledConn> c) {
  auto self = shared_from_this();
  const auto& r = request;
  auto& io = static_cast<asio::io_context&>(c->socket.get_executor().context());
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer limit(io, r.connect_timeout);
  limit.async_wait([c, timed_out](const error_code& e) {
    if (e) return;
    *timed_out = true;
    error_code ec;
    c->socket.close(ec);
  });
  error_code ec;
  std::string host = r.host;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  error_code parse_ec;
  auto address = asio::ip::make_address(host, parse_ec);
  if (!parse_ec) {
    std::tie(ec) = co_await c->socket.async_connect(tcp::endpoint(address, r.port), kInPlace);
  } else {
    tcp::resolver resolver(io);
    tcp::resolver::results_type found;
    std::tie(ec, found) = co_await resolver.async_resolve(host, std::to_string(r.port), kInPlace);
    tcp::endpoint picked;
    if (!ec && !*timed_out && !cancelled)
      std::tie(ec, picked) = co_await asio::async_connect(c->socket, found, kInPlace);
  }
  limit.cancel();
  if (cancelled) co_return cancelled_failure();
  if (*timed_out)
    co_return UpstreamFailure{UpstreamFailure::Kind::Timeout,
                              "Timeout was reached: connection timed out after " +
                                  std::to_string(r.connect_timeout.count()) + " milliseconds"};
  if (ec)
    co_return UpstreamFailure{
        UpstreamFailure::Kind::Connect,
        "Couldn't connect to server: " + r.host + " port " + std::to_string(r.port) + ": " + ec.message()};
  c->socket.set_option(tcp::no_delay(true), ec);
  // Left to itself the kernel grows the window with our reading pace, up to
  // the system's limit (32 MB on some): all of that would be queued here
  // once the caller stops reading.
  ::setsockopt(c->socket.native_handle(), IPPROTO_TCP, TCP_WINDOW_CLAMP, &kAnswerWindow,
               sizeof kAnswerWindow);
  // The request is written at once where the socket takes it (send).
  c->socket.non_blocking(true, ec);
  co_return std::nullopt;
}

// Writes the request on the current connection. It goes on while the answer
// is read: an upstream may answer (and close) before it has taken the whole
// body. What the socket takes at once is written here: a completed
// asynchronous write would be one more queued step and poll before the
// answer.
void UpstreamCall::State::send() {
  const auto& c = conn;
  // One head string per thread, kept from request to request: the write
  // mostly completes here, and only the rest of one that does not takes a
  // copy along.
  thread_local std::string head;
  head = head_text(request, std::move(head));
  writing.reset();
  write_done = false;
  write_ec = {};
  const std::array<asio::const_buffer, 2> out = {asio::buffer(head), asio::buffer(request.body)};
  error_code ec;
  const std::size_t sent = c->socket.write_some(out, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (ec || sent == head.size() + request.body.size()) {
    write_done = true;
    write_ec = ec;
    return;
  }
  writing = std::make_shared<WriteState>();
  writing->head = head;
  const std::array<asio::const_buffer, 2> moved = {asio::buffer(writing->head), asio::buffer(request.body)};
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(moved);
  rest.consume(sent);
  // The request body stays with the state, the head with the write.
  asio::async_write(c->socket, rest,
                    [self = shared_from_this(), c, w = writing](const error_code& e, std::size_t) {
                      w->done = true;
                      w->ec = e;
                    });
}

Task<std::optional<UpstreamFailure>> UpstreamCall::State::open() {
  auto self = shared_from_this();
  const auto& r = request;
  // Written out: the temporaries of `host + ":" + to_string(port)` cost more than the lookup.
  std::string key;
  key.reserve(r.host.size() + 6);
  key.append(r.host).push_back(':');
  std::array<char, 5> digits{};
  key.append(digits.data(), std::to_chars(digits.data(), digits.data() + digits.size(), r.port).ptr);
  std::optional<UpstreamFailure> failure;
  for (int round = 0; round < 2; ++round) {
    if (cancelled) {
      failure = cancelled_failure();
      break;
    }
    pool->max_idle = r.idle_timeout;
    auto c = round == 0 ? pool->take(key) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      c = std::make_shared<PooledConn>(pool->io);
      c->key = key;
      conn = c;
      failure = co_await connect(c);
      if (failure) break;
    }
    conn = c;
    if (c->buffer.capacity() < kBlock) c->buffer.reserve(kBlock);
    const auto expect_head = [&] {
      // A 1xx head's fields are not the answer's.
      headers.clear();
      headers.reserve(16);
      c->piece.clear();
      plain.reset();
      chunks = {};
      parser.emplace(headers, c->piece);
      parser->header_limit(kHeaderLimit);
      parser->body_limit(boost::none);
      if (r.method == "HEAD") parser->skip(true);
    };
    // Made ready before the request goes: on loopback the upstream often
    // runs on this CPU once this thread waits, so work between the write and
    // the wait delays the answer.
    expect_head();
    send();
    error_code ec;
    ++awaited_answers;
    // Asio tries a receive the moment a read starts, which just after the
    // request mostly fails; other answers awaited on this loop are handled
    // first. Alone, the read starts at once: work between the request and
    // the loop's wait delays the answer. The call runs on its pool's loop,
    // so the post goes to its own executor (another one costs a second dispatch).
    if (awaited_answers > 1) co_await asio::post(asio::deferred);
    for (;;) {
      // The read steps written out here, not awaited as a task: a frame per call less.
      std::size_t searched = 0;
      for (;;) {
        const auto in = c->buffer.data();
        PlainHead head;
        const auto scan =
            scan_plain_answer_head(std::string_view(static_cast<const char*>(in.data()), in.size()),
                                   kHeaderLimit, searched, r.method, status, headers, head);
        if (scan == HeadScan::Parsed) {
          c->buffer.consume(head.size);
          plain = head;
          break;
        }
        // Beast sees a head that is not complete yet too: it keeps what a
        // close at this point means.
        if (parse_read::parse_buffered(*parser, c->buffer, parse_read::Part::Head, ec)) break;
        const auto room = parse_read::read_room(c->buffer, ec);
        if (ec) break;
        std::size_t n = 0;
        std::tie(ec, n) = co_await c->socket.async_read_some(room, kInPlace);
        if (parse_read::take_read(*parser, c->buffer, n, ec)) break;
      }
      if (ec || plain) break;
      const unsigned code = parser->status();
      if (code >= 200 || code == 101) break;
      expect_head();
    }
    --awaited_answers;
    if (cancelled) {
      failure = cancelled_failure();
      break;
    }
    if (!ec) {
      if (!plain) status = parser->status();
      break;
    }
    // A reused connection the upstream closed before any answer byte: a
    // fresh one is tried.
    if (reused && !parser->got_some() && c->buffer.size() == 0) {
      close();
      continue;
    }
    failure = sent() && send_error() ? UpstreamFailure{UpstreamFailure::Kind::Transfer,
                                                       "Failure when sending data: " + send_error().message()}
                                     : receive_failure(ec);
    break;
  }
  if (failure) close();
  co_return failure;
}

// Parses bytes already received; nullopt when more must be read first.
std::optional<std::expected<std::string_view, UpstreamFailure>> UpstreamCall::State::read_ready() {
  if (ended) return std::string_view{};
  if (cancelled || !conn) return end_with(cancelled_failure());
  PooledConn& c = *conn;
  c.piece.clear();
  if (plain && plain->chunked) {
    error_code ec;
    while (!chunks.done()) {
      if (c.buffer.size() == 0) return std::nullopt;
      const auto in = c.buffer.data();
      const std::size_t used =
          chunks.put(std::string_view(static_cast<const char*>(in.data()), in.size()), c.piece, ec);
      c.buffer.consume(used);
      if (ec) return end_with(receive_failure(ec));
      if (!c.piece.empty()) return std::string_view(c.piece);
      if (used == 0) return std::nullopt;
    }
    release();
    return std::string_view{};
  }
  if (plain) {
    std::uint64_t& left = plain->content_length;
    if (left > 0) {
      if (c.buffer.size() == 0) return std::nullopt;
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, c.buffer.size()));
      c.piece.assign(static_cast<const char*>(c.buffer.data().data()), n);
      c.buffer.consume(n);
      left -= n;
      return std::string_view(c.piece);
    }
    release();
    return std::string_view{};
  }
  error_code ec;
  while (!parser->is_done()) {
    if (c.buffer.size() == 0) return std::nullopt;
    // Beast's read would queue its completion (one more poll) when it needs no read.
    const std::size_t used = parser->put(c.buffer.data(), ec);
    c.buffer.consume(used);
    if (ec == bhttp::error::need_more) ec = {};
    if (!c.piece.empty()) return std::string_view(c.piece);
    if (ec) return end_with(receive_failure(ec));
    if (used == 0) return std::nullopt;
  }
  release();
  return std::string_view{};
}

Task<std::expected<std::string_view, UpstreamFailure>> UpstreamCall::State::read(bool wait) {
  auto self = shared_from_this();
  for (;;) {
    if (auto ready = read_ready()) co_return std::move(*ready);
    if (!wait) co_return std::string_view{};
    auto c = conn;
    error_code ec;
    const auto room = parse_read::read_room(c->buffer, ec);
    std::size_t n = 0;
    if (!ec) std::tie(ec, n) = co_await c->socket.async_read_some(room, kInPlace);
    if (cancelled) co_return end_with(cancelled_failure());
    if (plain) {
      // Short of its length or last chunk: nothing else ends a plain body.
      c->buffer.commit(n);
      if (ec == asio::error::eof) ec = bhttp::error::partial_message;
      if (ec) co_return end_with(receive_failure(ec));
      continue;
    }
    // The bytes are parsed by read_ready above; an end of the answer is put
    // to the parser here.
    if (parse_read::take_read(*parser, c->buffer, n, ec) && ec) co_return end_with(receive_failure(ec));
  }
}

UpstreamCall::UpstreamCall(asio::io_context& loop, UpstreamRequest&& request)
    : state_(std::make_shared<State>(asio::use_service<PoolService>(loop).pool(), std::move(request))) {}

UpstreamCall::~UpstreamCall() {
  // A connection still in use is closed (a write under way keeps only the
  // state, not the connection).
  state_->close();
}

Task<std::optional<UpstreamFailure>> UpstreamCall::open() { return state_->open(); }
unsigned UpstreamCall::status() const { return state_->status; }
std::vector<Header>& UpstreamCall::headers() { return state_->headers; }
std::optional<std::expected<std::string_view, UpstreamFailure>> UpstreamCall::read_ready() {
  return state_->read_ready();
}
Task<std::expected<std::string_view, UpstreamFailure>> UpstreamCall::read(bool wait) {
  return state_->read(wait);
}
bool UpstreamCall::ended() const { return state_->ended; }
void UpstreamCall::cancel() { state_->cancel(); }

namespace {

class ExchangeImpl : public UpstreamExchange, public std::enable_shared_from_this<ExchangeImpl> {
 public:
  ExchangeImpl(asio::io_context& loop, UpstreamRequest r, UpstreamCallbacks c)
      : io(loop),
        pool(asio::use_service<PoolService>(loop).pool()),
        call(loop, std::move(r)),
        callbacks(std::move(c)) {}

  void cancel() override {
    cancelled = true;
    call.cancel();
    post([](ExchangeImpl& ex) {
      if (ex.wake) ex.wake->cancel();
    });
  }

  void resume() override {
    post([](ExchangeImpl& ex) {
      ex.resume_pending = true;
      if (ex.wake) ex.wake->cancel();
    });
  }

  void finish(std::optional<UpstreamFailure> failure) {
    if (ended) return;
    ended = true;
    auto done = std::move(callbacks.on_done);
    callbacks = {};  // drop what the callbacks hold
    if (done) done(std::move(failure));
  }

  template <class Fn>
  void post(Fn fn) {
    auto p = pool.lock();
    if (!p || p->shut) return;
    asio::post(io, [self = shared_from_this(), fn] { fn(*self); });
  }

  asio::io_context& io;
  std::weak_ptr<Pool> pool;
  UpstreamCall call;
  UpstreamCallbacks callbacks;
  std::atomic<bool> cancelled{false};
  bool ended = false;
  bool resume_pending = false;
  // Set while the exchange's task waits for room; it lives in its frame.
  asio::steady_timer* wake = nullptr;
};

// Ends the exchange when its task goes, also when the loop drops it unfinished.
struct FrameGuard {
  std::shared_ptr<ExchangeImpl> ex;
  ~FrameGuard() {
    ex->wake = nullptr;
    ex->finish(UpstreamFailure{UpstreamFailure::Kind::Cancelled, "client shut down"});
  }
};

Task<void> run_exchange(std::shared_ptr<ExchangeImpl> ex) {
  FrameGuard guard{ex};
  if (auto failure = co_await ex->call.open()) {
    ex->finish(std::move(failure));
    co_return;
  }
  if (ex->callbacks.on_head) ex->callbacks.on_head(ex->call.status(), std::move(ex->call.headers()));
  std::optional<UpstreamFailure> failure;
  asio::steady_timer wake(ex->io);
  ex->wake = &wake;
  while (!ex->cancelled) {
    auto chunk = co_await ex->call.read();
    if (!chunk) {
      failure = std::move(chunk.error());
      break;
    }
    if (chunk->empty()) break;
    while (!ex->cancelled && ex->callbacks.on_data && !ex->callbacks.on_data(*chunk)) {
      // Held back: nothing is read until the caller makes room.
      if (!ex->resume_pending) {
        wake.expires_at(Clock::time_point::max());
        error_code wait_ec;
        std::tie(wait_ec) = co_await wake.async_wait(kInPlace);
      }
      ex->resume_pending = false;
    }
  }
  ex->wake = nullptr;
  if (ex->cancelled && !failure) failure = cancelled_failure();
  ex->finish(std::move(failure));
}

}  // namespace

std::shared_ptr<UpstreamExchange> start_upstream(asio::io_context& loop, UpstreamRequest request,
                                                 UpstreamCallbacks callbacks) {
  auto ex = std::make_shared<ExchangeImpl>(loop, std::move(request), std::move(callbacks));
  // co_spawn posts: no callback runs before this returns.
  asio::co_spawn(loop, run_exchange(ex), asio::detached);
  return ex;
}

}  // namespace tv4::http
