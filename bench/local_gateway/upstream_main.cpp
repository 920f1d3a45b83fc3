// The model upstream of the gateway bench: one thread on epoll, keep-alive,
// answers as soon as a request's body is in, without looking at it. The
// tests' mock parses every body and starts a thread per connection; here
// that work (half a millisecond for a 48 KB body, tens of microseconds per
// new connection) moved from round to round by more than the proxies in
// front of it differed.
//
// Prints its port, then serves on 127.0.0.1 until its standard input closes.
// What it answers:
//   x-mock-bytes: N            N bytes, chunked, as fast as the reader takes them;
//   x-mock-events: N           an SSE stream of N text deltas between the start
//                              and stop events, chunked, the head at once;
//   x-mock-delay-ms: D         with events, D ms before each event;
//   POST .../messages          a small JSON message;
//   anything else              a small JSON model list.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kMessage =
    R"({"id":"msg_bench","type":"message","role":"assistant","model":"bench-model",)"
    R"("content":[{"type":"text","text":"Hello from the bench upstream"}],"stop_reason":"end_turn",)"
    R"("stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":6}})";
constexpr std::string_view kModels = R"({"object":"list","data":[{"id":"bench-model","object":"model"}]})";

// What the answer depends on, from a request head.
struct Head {
  std::string target;
  std::uint64_t length = 0;
  std::optional<std::uint64_t> bytes, events;
  int delay = 0;
  bool expects_continue = false;
};

struct Conn {
  int fd = -1;
  std::string in;
  std::string out;  // not yet taken by the socket
  // The head of the request whose body is being skipped.
  std::optional<Head> head;
  std::uint64_t body_left = 0;
  bool busy = false;  // an answer is still going out; later requests wait in `in`
  // A streamed answer: the events still to send, one per timer step.
  std::vector<std::string> events;
  std::size_t next_event = 0;
  int delay_ms = 0;
  Clock::time_point due{};
  // A byte stream: what is left to send.
  std::uint64_t bytes_left = 0;
  bool want_write = false;
};

int g_epoll = -1;
std::unordered_map<int, std::unique_ptr<Conn>> g_conns;
std::multimap<Clock::time_point, int> g_timers;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::uint64_t> number(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

void watch(Conn& c, bool write) {
  if (c.want_write == write) return;
  c.want_write = write;
  epoll_event ev{};
  ev.events = EPOLLIN | (write ? EPOLLOUT : 0u);
  ev.data.fd = c.fd;
  ::epoll_ctl(g_epoll, EPOLL_CTL_MOD, c.fd, &ev);
}

void drop(int fd) {
  ::epoll_ctl(g_epoll, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  g_conns.erase(fd);
}

std::string chunk(std::string_view data) {
  char size[24];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out(size, static_cast<std::size_t>(n));
  out.append(data);
  out += "\r\n";
  return out;
}

Head parse_head(std::string_view head) {
  Head h;
  std::size_t pos = head.find("\r\n");
  const std::string_view line = head.substr(0, pos);
  const std::size_t a = line.find(' ');
  const std::size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
  if (b != std::string_view::npos) h.target = line.substr(a + 1, b - a - 1);
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string_view field = head.substr(pos + 2, next - pos - 2);
    pos = next;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = lower(field.substr(0, colon));
    const std::string_view value = field.substr(colon + 1);
    if (name == "content-length") h.length = number(value).value_or(0);
    if (name == "x-mock-bytes") h.bytes = number(value);
    if (name == "x-mock-events") h.events = number(value);
    if (name == "x-mock-delay-ms") h.delay = static_cast<int>(number(value).value_or(0));
    if (name == "expect") h.expects_continue = lower(value).find("100-continue") != std::string::npos;
  }
  return h;
}

void answer_request(Conn& c, const Head& h);

// Sends what is queued, then the next piece of a byte stream; false when the
// connection is gone.
bool flush(Conn& c) {
  static const std::string piece(64 * 1024, 'z');
  for (;;) {
    if (c.out.empty() && c.bytes_left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(c.bytes_left, piece.size()));
      c.out = chunk(std::string_view(piece).substr(0, n));
      c.bytes_left -= n;
      if (c.bytes_left == 0) c.out += "0\r\n\r\n";
    }
    if (c.out.empty()) break;
    const ssize_t n = ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      watch(c, true);
      return true;
    }
    if (n <= 0) return false;
    c.out.erase(0, static_cast<std::size_t>(n));
  }
  watch(c, false);
  return true;
}

// Whether the answer in progress has nothing left to send or wait for.
bool answer_done(const Conn& c) {
  return c.out.empty() && c.bytes_left == 0 && c.next_event >= c.events.size();
}

// The next event goes out `delay_ms` from now.
void schedule_event(Conn& c) {
  c.due = Clock::now() + std::chrono::milliseconds(c.delay_ms);
  g_timers.emplace(c.due, c.fd);
}

void send_next_event(Conn& c) {
  c.out += chunk(c.events[c.next_event++]);
  if (c.next_event == c.events.size()) {
    c.out += "0\r\n\r\n";
  } else if (c.delay_ms > 0) {
    schedule_event(c);
  }
}

// Takes the requests in `c.in`, one at a time, each answered once its body
// is in; false when the connection is gone.
bool take_requests(Conn& c) {
  for (;;) {
    if (c.busy) {
      if (!answer_done(c)) return true;
      c.busy = false;
    }
    if (!c.head) {
      const std::size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return c.in.size() < 64 * 1024;
      c.head = parse_head(std::string_view(c.in).substr(0, end + 4));
      c.in.erase(0, end + 4);
      c.body_left = c.head->length;
      if (c.head->expects_continue && c.body_left > c.in.size()) {
        c.out += "HTTP/1.1 100 Continue\r\n\r\n";
        if (!flush(c)) return false;
      }
    }
    const std::size_t n = std::min<std::uint64_t>(c.body_left, c.in.size());
    c.in.erase(0, n);
    c.body_left -= n;
    if (c.body_left > 0) return true;
    answer_request(c, *c.head);
    c.head.reset();
    if (!flush(c)) return false;
    c.busy = true;
  }
}

void answer_request(Conn& c, const Head& h) {
  const std::string_view path = std::string_view(h.target).substr(0, h.target.find('?'));
  if (h.bytes) {
    c.out +=
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    c.bytes_left = *h.bytes;
    if (*h.bytes == 0) c.out += "0\r\n\r\n";
    return;
  }
  if (h.events) {
    c.out +=
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    c.events.clear();
    c.next_event = 0;
    c.delay_ms = h.delay;
    c.events.push_back(
        "event: message_start\ndata: "
        R"({"type":"message_start","message":{"id":"msg_bench","type":"message","role":"assistant",)"
        R"("model":"bench-model","content":[],"stop_reason":null,"stop_sequence":null,)"
        R"("usage":{"input_tokens":3,"output_tokens":1}}})"
        "\n\n");
    c.events.push_back(
        "event: content_block_start\ndata: "
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"
        "\n\n");
    for (std::uint64_t i = 0; i < *h.events; ++i)
      c.events.push_back(
          "event: content_block_delta\ndata: "
          R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"part)" +
          std::to_string(i) + " \"}}\n\n");
    c.events.push_back("event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n");
    c.events.push_back(
        "event: message_delta\ndata: "
        R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":4}})"
        "\n\n");
    c.events.push_back("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
    if (c.delay_ms > 0) {
      schedule_event(c);
    } else {
      while (c.next_event < c.events.size()) send_next_event(c);
    }
    return;
  }
  const std::string_view body = path.ends_with("/messages") ? kMessage : kModels;
  c.out += "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ";
  c.out += std::to_string(body.size());
  c.out += "\r\n\r\n";
  c.out += body;
}

// Reads what the socket has; false when the connection is gone.
bool on_readable(Conn& c) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    return false;
  }
  return take_requests(c);
}

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4096) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int main() {
  std::uint16_t port = 0;
  const int listener = listen_loopback(port);
  g_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (listener < 0 || g_epoll < 0) {
    std::perror("bench upstream");
    return 1;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  ::epoll_ctl(g_epoll, EPOLL_CTL_ADD, listener, &ev);
  ev.data.fd = STDIN_FILENO;
  ::epoll_ctl(g_epoll, EPOLL_CTL_ADD, STDIN_FILENO, &ev);
  std::printf("%u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  std::vector<epoll_event> ready(256);
  for (;;) {
    int timeout = -1;
    if (!g_timers.empty()) {
      const auto wait = g_timers.begin()->first - Clock::now();
      timeout = static_cast<int>(
          std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    }
    const int n = ::epoll_wait(g_epoll, ready.data(), static_cast<int>(ready.size()), timeout);
    if (n < 0 && errno != EINTR) return 1;
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == STDIN_FILENO) {
        char b[256];
        if (::read(STDIN_FILENO, b, sizeof b) <= 0) return 0;
        continue;
      }
      if (fd == listener) {
        for (;;) {
          const int s = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (s < 0) break;
          const int on = 1;
          ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
          auto c = std::make_unique<Conn>();
          c->fd = s;
          epoll_event cev{};
          cev.events = EPOLLIN;
          cev.data.fd = s;
          ::epoll_ctl(g_epoll, EPOLL_CTL_ADD, s, &cev);
          g_conns.emplace(s, std::move(c));
        }
        continue;
      }
      const auto it = g_conns.find(fd);
      if (it == g_conns.end()) continue;
      Conn& c = *it->second;
      bool ok = true;
      if (ready[i].events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) ok = flush(c) && take_requests(c);
      if (ok && (ready[i].events & EPOLLIN)) ok = on_readable(c);
      if (!ok) drop(fd);
    }
    const auto now = Clock::now();
    while (!g_timers.empty() && g_timers.begin()->first <= now) {
      const auto [due, fd] = *g_timers.begin();
      g_timers.erase(g_timers.begin());
      const auto it = g_conns.find(fd);
      if (it == g_conns.end() || it->second->due != due) continue;
      Conn& c = *it->second;
      send_next_event(c);
      if (!flush(c) || !take_requests(c)) drop(fd);
    }
  }
}
