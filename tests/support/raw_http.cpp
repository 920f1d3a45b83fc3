#include "support/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace tv4::test {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

RawConn::RawConn(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConn::~RawConn() { close(); }

void RawConn::shut_send() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void RawConn::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawConn::send(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawConn::read_some(std::chrono::milliseconds timeout) {
  if (!pending_.empty()) return std::exchange(pending_, {});
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
  char buf[65536];
  auto n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

bool RawConn::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (::poll(&p, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    char buf[4096];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

std::optional<RawResponse> RawConn::read_response(std::chrono::milliseconds timeout, bool head_request) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string data = std::exchange(pending_, {});
  bool closed = false;
  auto more = [&]() {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return false;
    }
    data.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos)
    if (!more()) return std::nullopt;
  RawResponse r;
  std::string_view head(data.data(), end);
  auto line_end = head.find("\r\n");
  auto status_line = head.substr(0, line_end);
  if (status_line.size() < 12) return std::nullopt;
  r.status = static_cast<unsigned>(std::stoi(std::string(status_line.substr(9, 3))));
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    auto line = head.substr(0, line_end);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  std::size_t pos = end + 4;
  bool no_body = head_request || r.status == 204 || r.status == 304 || r.status < 200;
  if (no_body) {
    pending_ = data.substr(pos);
    return r;
  }
  if (auto te = r.header("Transfer-Encoding"); te && iequal(*te, "chunked")) {
    for (;;) {
      std::size_t le;
      while ((le = data.find("\r\n", pos)) == std::string::npos)
        if (!more()) return std::nullopt;
      std::size_t size = std::stoul(data.substr(pos, le - pos), nullptr, 16);
      while (data.size() < le + 2 + size + 2)
        if (!more()) return std::nullopt;
      r.body.append(data, le + 2, size);
      pos = le + 2 + size + 2;
      if (size == 0) break;
    }
    pending_ = data.substr(pos);
    return r;
  }
  if (auto cl = r.header("Content-Length")) {
    std::size_t n = std::stoul(*cl);
    while (data.size() < pos + n)
      if (!more()) return std::nullopt;
    r.body = data.substr(pos, n);
    pending_ = data.substr(pos + n);
    return r;
  }
  while (more()) {
  }
  if (!closed) return std::nullopt;
  r.body = data.substr(pos);
  return r;
}

std::optional<RawResponse> raw_exchange(std::uint16_t port, std::string_view bytes,
                                        std::chrono::milliseconds timeout) {
  RawConn c(port);
  if (!c.ok() || !c.send(bytes)) return std::nullopt;
  bool head = bytes.starts_with("HEAD ");
  return c.read_response(timeout, head);
}

}  // namespace tv4::test
