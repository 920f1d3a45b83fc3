/*
 * A small blocking HTTP/1.1 server that plays a model API, and a forward proxy that relays to one
 * loopback port. Both accept on their own thread and give each connection a detached worker, which
 * parses requests through Reader, read_head and read_body. The mock hands the parsed request to
 * its responder and writes the returned MockReply, plain or chunked. Open sockets, the worker
 * count and the records are shared under one mutex per server; stopping ends the acceptor first
 * and then waits until the last worker has left.
 */
#include "mock_upstream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

namespace tv4::test {

namespace {

// Compares without regard to case, as HTTP field names need. The casts matter because tolower is
// undefined for negative char values.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The first field of that name wins; later duplicates are not looked at.
std::optional<std::string> field(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (ieq(n, name)) return v;
  }
  return std::nullopt;
}

// Port 0 lets the system choose, and getsockname reads the choice back into bound. The caller owns
// the returned socket; failures throw.
int listen_loopback(std::uint16_t port, std::uint16_t& bound) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    ::close(fd);
    throw std::runtime_error(std::string("bind failed: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  bound = ntohs(addr.sin_port);
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns a
    // closed peer into an error return; otherwise SIGPIPE could end the whole process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Buffered reads of one connection.
struct Reader {
  int fd;
  std::string buf;

  // Appends whatever has arrived to buf. False means the peer closed, an error came up or
  // stop_server shut the socket down, and the methods below pass that on as nullopt.
  bool fill() {
    char tmp[65536];
    while (true) {
      const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
  }
  std::optional<std::string> line() {
    while (true) {
      const auto pos = buf.find("\r\n");
      if (pos != std::string::npos) {
        std::string out = buf.substr(0, pos);
        // Takes out just the line and its CRLF. Bytes that came in the same read, such as the
        // start of a body or the next request, stay for the next call.
        buf.erase(0, pos + 2);
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }
  std::optional<std::string> bytes(std::size_t n) {
    while (buf.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf.substr(0, n);
    buf.erase(0, n);
    return out;
  }
};

// Request line and fields; nullopt at the end of the connection.
std::optional<RecordedRequest> read_head(Reader& r) {
  auto first = r.line();
  while (first && first->empty()) first = r.line();
  if (!first) return std::nullopt;
  RecordedRequest req;
  // Without a space sp1 is npos and sp1 + 1 wraps to 0, so the second search is still well
  // defined; both are checked below.
  const auto sp1 = first->find(' ');
  const auto sp2 = first->find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  req.method = first->substr(0, sp1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4:
  // "/a".
  req.target = first->substr(sp1 + 1, sp2 - sp1 - 1);
  while (true) {
    auto l = r.line();
    if (!l) return std::nullopt;
    if (l->empty()) break;
    const auto colon = l->find(':');
    if (colon == std::string::npos) continue;
    std::string value = l->substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    req.headers.emplace_back(l->substr(0, colon), value);
  }
  return req;
}

// Chunked coding goes before Content-Length. With neither field the body stays empty and the
// result is still true; false means the connection ended too early.
bool read_body(Reader& r, RecordedRequest& req) {
  if (auto te = field(req.headers, "transfer-encoding"); te && ieq(*te, "chunked")) {
    while (true) {
      auto size_line = r.line();
      if (!size_line) return false;
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x" gives 26
      // and the extension is ignored.
      const std::size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) {
        // Reads any trailer fields up to the blank line, so that the next request on this
        // connection starts at its own first line.
        while (true) {
          auto trailer = r.line();
          if (!trailer) return false;
          if (trailer->empty()) return true;
        }
      }
      // The 2 extra bytes are the CRLF after the data. They are taken from the buffer but not
      // added to the body.
      auto data = r.bytes(size + 2);
      if (!data) return false;
      req.body.append(*data, 0, size);
    }
  }
  if (auto cl = field(req.headers, "content-length")) {
    auto data = r.bytes(std::stoull(*cl));
    if (!data) return false;
    req.body = std::move(*data);
  }
  return true;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// Without this, small chunks could be held back and sent together, which would blur the delays
// between events.
void set_nodelay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void stop_server(std::atomic<bool>& stopping, int& listen_fd, std::thread& acceptor, std::mutex& mu,
                 std::vector<int>& fds, std::condition_variable& idle, std::size_t& workers) {
  // The first caller does the work. Any later one, such as the destructor after an explicit
  // stop(), returns here, so the socket is not closed twice.
  if (stopping.exchange(true)) return;
  ::shutdown(listen_fd, SHUT_RDWR);
  // The shutdown above wakes the blocked accept. The join comes before the lock because the
  // acceptor takes the same mutex; after it no new worker can start.
  if (acceptor.joinable()) acceptor.join();
  ::close(listen_fd);
  std::unique_lock lock(mu);
  // Only shuts the sockets down, which wakes workers blocked in recv. Each worker closes its own
  // socket in end_worker.
  for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  // Waiting releases the mutex, which the workers need to sign off. It must not be skipped:
  // detached workers still use the server's members.
  idle.wait(lock, [&] { return workers == 0; });
}

// One detached thread per connection (called under the lock); the count lets
// stop wait for them all.
template <class Fn>
void start_worker(std::vector<int>& fds, std::size_t& workers, int fd, Fn fn) {
  fds.push_back(fd);
  // Counted before the thread exists, so a stop cannot see 0 while a worker is about to run.
  ++workers;
  std::thread(std::move(fn)).detach();
}

void end_worker(std::mutex& mu, std::vector<int>& fds, std::condition_variable& idle, std::size_t& workers,
                int fd) {
  std::lock_guard lock(mu);
  // Removed and closed under one lock, so stop_server cannot shut down a descriptor number that
  // has since been reused. Notifying under the lock also keeps the server from being destroyed
  // during the call.
  std::erase(fds, fd);
  ::close(fd);
  if (--workers == 0) idle.notify_all();
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  return field(headers, name);
}

MockReply json_reply(int status, std::string body) {
  MockReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.chunks = {std::move(body)};
  return r;
}

// Each event becomes one chunk, with the delay before each of them, so a reader can tell streaming
// from buffering.
MockReply sse_reply(std::vector<std::string> events, std::chrono::milliseconds delay) {
  MockReply r;
  r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  r.chunks = std::move(events);
  r.delay = delay;
  r.chunked = true;
  return r;
}

// Picks the reply by the end of the path, so any base path in front of it works. Request fields
// tune it: x-mock-events, x-mock-delay-ms and x-mock-bytes.
MockReply model_api_reply(const RecordedRequest& req) {
  // Parsing with exceptions off yields a discarded value for bad JSON. That is not an object, so
  // an empty or broken body gets the defaults: no streaming and mock-model.
  const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
  const bool stream = body.is_object() && body.value("stream", false);
  const std::string model = body.is_object() ? body.value("model", "mock-model") : "mock-model";
  const int events = std::stoi(req.header("x-mock-events").value_or("3"));
  const std::chrono::milliseconds delay{std::stoi(req.header("x-mock-delay-ms").value_or("0"))};
  const std::string path = req.target.substr(0, req.target.find('?'));

  // Goes before the path checks, so a byte stream can be asked for on any route.
  if (auto bytes = req.header("x-mock-bytes")) {
    MockReply r;
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.stream_bytes = std::stoull(*bytes);
    return r;
  }

  if (path.ends_with("/messages")) {
    if (!stream) {
      nlohmann::ordered_json j = {{"id", "msg_mock"},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"model", model},
                                  {"content", {{{"type", "text"}, {"text", "Hello from mock"}}}},
                                  {"stop_reason", "end_turn"},
                                  {"stop_sequence", nullptr},
                                  {"usage", {{"input_tokens", 3}, {"output_tokens", 4}}}};
      return json_reply(200, j.dump());
    }
    std::vector<std::string> out;
    nlohmann::ordered_json start = {{"type", "message_start"},
                                    {"message",
                                     {{"id", "msg_mock"},
                                      {"type", "message"},
                                      {"role", "assistant"},
                                      {"model", model},
                                      {"content", nlohmann::json::array()},
                                      {"stop_reason", nullptr},
                                      {"stop_sequence", nullptr},
                                      {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}}}};
    out.push_back("event: message_start\ndata: " + start.dump() + "\n\n");
    out.push_back(
        "event: content_block_start\ndata: "
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
        "\n\n");
    // The event count covers only the text deltas. With the default of 3 the stream has 8 events:
    // two before the deltas and three after them.
    for (int i = 0; i < events; ++i) {
      nlohmann::ordered_json d = {
          {"type", "content_block_delta"},
          {"index", 0},
          {"delta", {{"type", "text_delta"}, {"text", "part" + std::to_string(i) + " "}}}};
      out.push_back("event: content_block_delta\ndata: " + d.dump() + "\n\n");
    }
    out.push_back("event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n");
    out.push_back(
        "event: message_delta\ndata: "
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":4}})"
        "\n\n");
    out.push_back("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    return sse_reply(std::move(out), delay);
  }
  if (path.ends_with("/chat/completions")) {
    if (!stream) {
      nlohmann::ordered_json j = {
          {"id", "chatcmpl-mock"},
          {"object", "chat.completion"},
          {"created", 1},
          {"model", model},
          {"choices",
           {{{"index", 0},
             {"message", {{"role", "assistant"}, {"content", "Hello from mock"}}},
             {"finish_reason", "stop"}}}},
          {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}, {"total_tokens", 7}}}};
      return json_reply(200, j.dump());
    }
    std::vector<std::string> out;
    for (int i = 0; i < events; ++i) {
      nlohmann::ordered_json c = {
          {"id", "chatcmpl-mock"},
          {"object", "chat.completion.chunk"},
          {"created", 1},
          {"model", model},
          {"choices",
           {{{"index", 0},
             {"delta", {{"role", "assistant"}, {"content", "part" + std::to_string(i) + " "}}},
             {"finish_reason", nullptr}}}}};
      out.push_back("data: " + c.dump() + "\n\n");
    }
    // The end mark comes on top of the counted events, so 3 events make 4 chunks.
    out.push_back("data: [DONE]\n\n");
    return sse_reply(std::move(out), delay);
  }
  if (path.ends_with("/models")) {
    return json_reply(200, R"({"object":"list","data":[{"id":"mock-model","object":"model"}]})");
  }
  // Any other path gets a 200 that repeats what arrived, so a caller can see the method, target
  // and body size after forwarding.
  nlohmann::ordered_json echo = {{"method", req.method}, {"target", req.target}, {"bytes", req.body.size()}};
  return json_reply(200, echo.dump());
}

MockUpstream::MockUpstream(Responder responder, bool record)
    : responder_(std::move(responder)), record_(record) {
  // Listening starts before the thread does. Once the constructor returns the port is known, and
  // early connections wait in the queue.
  listen_fd_ = listen_loopback(0, port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

MockUpstream::~MockUpstream() { stop(); }

void MockUpstream::stop() { stop_server(stopping_, listen_fd_, acceptor_, mu_, open_fds_, idle_, workers_); }

std::string MockUpstream::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Returns a copy made under the lock, since workers may append at the same time. The records
// remain readable after stop().
std::vector<RecordedRequest> MockUpstream::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Holds the send times since the last recorded request, because serve clears the list with each
// new one.
std::vector<std::chrono::steady_clock::time_point> MockUpstream::chunk_times() const {
  std::lock_guard lock(mu_);
  return chunk_times_;
}

void MockUpstream::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up early is no reason to end. Other errors, such
      // as the one after the shutdown in stop_server, end the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    set_nodelay(fd);
    std::lock_guard lock(mu_);
    // A stop may have begun between the accept and the lock; the new connection is then dropped
    // instead of getting a worker.
    if (stopping_) {
      ::close(fd);
      return;
    }
    start_worker(open_fds_, workers_, fd, [this, fd] { serve(fd); });
  }
}

// Serves one request after another on the connection until the client closes or asks for close, a
// read or write fails, the reply is cut or the server stops. The Reader lives across requests
// because it may already hold bytes of the next one.
void MockUpstream::serve(int fd) {
  Reader r{fd, {}};
  while (!stopping_) {
    auto req = read_head(r);
    if (!req) break;
    // Such a client holds its body back until it sees this line, so it has to go out before
    // read_body.
    if (auto expect = req->header("expect"); expect && ieq(*expect, "100-continue")) {
      send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (!read_body(r, *req)) break;
    // Runs without the lock, so a slow responder does not hold up other connections; it may
    // therefore be called from several threads at once.
    MockReply reply = responder_(*req);
    if (record_) {
      // Recorded before any byte of the reply goes out, so a client that has its answer finds the
      // request in requests().
      std::lock_guard lock(mu_);
      requests_.push_back(*req);
      chunk_times_.clear();
    }
    const bool close_after = req->header("connection")
                                 .transform([](const std::string& v) { return ieq(v, "close"); })
                                 .value_or(false);
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [n, v] : reply.headers) head += n + ": " + v + "\r\n";
    // A byte stream is sent chunked even if the reply did not ask for it, as its length is not
    // summed up below.
    const bool chunked = reply.chunked || reply.stream_bytes > 0;
    if (chunked) {
      head += "Transfer-Encoding: chunked\r\n";
    } else {
      std::size_t total = 0;
      for (const auto& c : reply.chunks) total += c.size();
      head += "Content-Length: " + std::to_string(total) + "\r\n";
    }
    if (close_after) head += "Connection: close\r\n";
    head += "\r\n";
    if (!chunked) {
      // With a delay the head goes first and the body after it.
      if (reply.delay.count() > 0) {
        if (!send_all(fd, head)) break;
        std::this_thread::sleep_for(reply.delay);
        head.clear();
      }
      for (const auto& c : reply.chunks) head += c;
      if (!send_all(fd, head)) break;
      if (close_after) break;
      continue;
    }
    if (!send_all(fd, head)) break;
    bool ok = true;
    bool cut = false;
    auto send_chunk = [&](std::string_view data) {
      char size[32];
      // The length goes in front in hexadecimal: 26 bytes of data are preceded by "1a". A chunk
      // must not be empty here, since length 0 ends the body.
      std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      std::string frame = size;
      frame.append(data);
      frame += "\r\n";
      if (record_) {
        std::lock_guard lock(mu_);
        // Taken just before the write, so it tells when the chunk left and not when the client
        // read it.
        chunk_times_.push_back(std::chrono::steady_clock::now());
      }
      return send_all(fd, frame);
    };
    if (reply.stream_bytes > 0) {
      const std::string piece(64 * 1024, 'z');
      std::uint64_t left = reply.stream_bytes;
      while (ok && left > 0) {
        // For 150,000 bytes this sends pieces of 65,536, 65,536 and 18,928.
        const std::size_t n = left < piece.size() ? static_cast<std::size_t>(left) : piece.size();
        ok = send_chunk(std::string_view(piece).substr(0, n));
        left -= n;
      }
    } else {
      for (std::size_t i = 0; ok && i < reply.chunks.size(); ++i) {
        // The value is the number of chunks still sent: with 2, chunks 0 and 1 go out and the
        // reply breaks off before the third. A value at or past the end cuts nothing.
        if (reply.cut_after && i == *reply.cut_after) {
          cut = true;
          break;
        }
        if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
        ok = send_chunk(reply.chunks[i]);
      }
    }
    if (!ok) break;
    // The linger setting takes effect at the close in end_worker, which is why leaving the loop is
    // enough.
    if (cut) {
      // Reset rather than end cleanly: the reader sees a broken stream.
      linger lg{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      break;
    }
    // The zero chunk ends the body; without it the client would keep waiting on a connection that
    // stays open.
    if (!send_all(fd, "0\r\n\r\n") || close_after) break;
  }
  // The breaks above lead here. A path that skipped this call would leave the count above 0 and
  // make a stop wait forever.
  end_worker(mu_, open_fds_, idle_, workers_, fd);
}

ForwardProxy::ForwardProxy(std::uint16_t target_port) : target_port_(target_port) {
  listen_fd_ = listen_loopback(0, port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

ForwardProxy::~ForwardProxy() {
  stop_server(stopping_, listen_fd_, acceptor_, mu_, open_fds_, idle_, workers_);
}

std::vector<std::string> ForwardProxy::targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void ForwardProxy::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    start_worker(open_fds_, workers_, fd, [this, fd] { serve(fd); });
  }
}

// Handles a single request: reads it whole, notes its target, sends it on to the fixed port and
// copies the reply back unchanged.
void ForwardProxy::serve(int fd) {
  Reader r{fd, {}};
  auto req = read_head(r);
  if (req && read_body(r, *req)) {
    {
      std::lock_guard lock(mu_);
      // Kept as the client wrote it, before the scheme and host are removed, and noted even if the
      // relay then fails.
      targets_.push_back(req->target);
    }
    // Relay to the one loopback target, one request per connection.
    std::string path = req->target;
    if (auto scheme = path.find("://"); scheme != std::string::npos) {
      const auto slash = path.find('/', scheme + 3);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    std::string out = req->method + " " + path + " HTTP/1.1\r\n";
    for (const auto& [n, v] : req->headers) {
      // These describe the client's connection and framing. The body has already been decoded, so
      // a plain Content-Length and a close are written instead.
      if (ieq(n, "connection") || ieq(n, "proxy-connection") || ieq(n, "content-length") ||
          ieq(n, "transfer-encoding")) {
        continue;
      }
      out += n + ": " + v + "\r\n";
    }
    out +=
        "Content-Length: " + std::to_string(req->body.size()) + "\r\nConnection: close\r\n\r\n" + req->body;
    const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(target_port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Each step runs only if the one before it worked. On failure the client gets no reply, just
    // the closed connection.
    if (up >= 0 && ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && send_all(up, out)) {
      char buf[65536];
      while (true) {
        const ssize_t n = ::recv(up, buf, sizeof buf, 0);
        // Copying goes on until the upstream closes, which the Connection: close sent above asks
        // for. Testing n first keeps a negative result out of the cast.
        if (n <= 0 || !send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) break;
      }
    }
    if (up >= 0) ::close(up);
  }
  // Stands outside the if, so a connection without a full request is signed off too.
  end_worker(mu_, open_fds_, idle_, workers_, fd);
}

}  // namespace tv4::test
