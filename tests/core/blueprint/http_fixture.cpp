/*
 * Runs HTTP on loopback sockets for tests: one thread accepts connections and hands each to a
 * worker thread, which reads the request head, counts the target, asks the handler for a reply and
 * writes it back. mu_ guards the worker list and the hit counts, while stop_ ends the waiting
 * loops. The handler runs outside the lock, possibly on several workers at once, so it must bear
 * concurrent calls.
 */
#include "http_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tv4::test {

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("bind/listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread uses listen_fd_ as soon as it runs.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop_ = true;
  // Joining before the close keeps the acceptor from polling a closed descriptor, and means no
  // further worker can be added.
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    // The workers are joined after the lock is released, because serve() takes mu_ to count its
    // hit and a join under it could deadlock.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

std::string LoopbackHttpServer::url(std::string_view target) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

int LoopbackHttpServer::hits(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(target);
  return it == hits_.end() ? 0 : it->second;
}

int LoopbackHttpServer::total_hits() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [_, count] : hits_) n += count;
  return n;
}

void LoopbackHttpServer::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stop_ when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE that would
    // end the test process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void LoopbackHttpServer::serve(int fd) {
  std::string request;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (request.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
         !stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    request.append(buf, static_cast<std::size_t>(n));
  }
  std::string target = "/";
  if (auto sp = request.find(' '); sp != std::string::npos) {
    const auto sp2 = request.find(' ', sp + 1);
    // "GET /index.json HTTP/1.1" has spaces at 3 and 15, so 15 - 3 - 1 = 11 characters are taken
    // from position 4.
    target = request.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
  }
  {
    std::lock_guard lock(mu_);
    // Counted before the reply goes out, so a client that has its answer already shows in hits().
    ++hits_[target];
  }
  const Reply reply = handler_(target);
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (send_all(fd, head)) {
    const auto until = std::chrono::steady_clock::now() + reply.stall;
    while (std::chrono::steady_clock::now() < until && !stop_)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!stop_) send_all(fd, reply.body);
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

LoopbackHttpServer::Handler serve_files(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const std::string& target) {
    LoopbackHttpServer::Reply reply;
    if (auto it = files.find(target); it != files.end()) {
      reply.body = it->second;
    } else {
      reply.status = 404;
      reply.reason = "Not Found";
    }
    return reply;
  };
}

}  // namespace tv4::test
