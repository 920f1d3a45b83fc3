#include "main/temporary_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <fstream>
#include <string>

#include "main/instance_lock.hpp"

namespace tv4::main {

namespace fs = std::filesystem;

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

int bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void write_ui_port(const fs::path& data_dir, std::uint16_t port) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  const std::string text = fmt::format("{}\n", port);
  const fs::path tmp = data_dir / "ui.port.tmp", target = data_dir / "ui.port";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (out) {
      fs::rename(tmp, target, ec);
      if (!ec) return;
    }
  }
  fs::remove(tmp, ec);
  std::ofstream direct(target, std::ios::binary | std::ios::trunc);
  direct << text;
}

std::string response(std::string_view status, std::string_view type, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, type, body.size(), body);
}

void serve_one(int client) {
  timeval tv{.tv_sec = 2, .tv_usec = 0};
  (void)::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[2048];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16 * 1024) {
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::string line = head.substr(0, head.find("\r\n"));
  std::string target;
  if (line.starts_with("GET ")) {
    const auto sp = line.find(' ', 4);
    target = line.substr(4, sp == std::string::npos ? std::string::npos : sp - 4);
  }
  const std::string path = target.substr(0, target.find('?'));
  std::string reply;
  if (path == "/healthz") {
    reply = response("200 OK", "text/plain; charset=utf-8", "ok");
  } else if (path == "/api/window/wake") {
    // This server keeps no window of its own: the caller opens one.
    reply = response("404 Not Found", "application/json", R"({"action":"needs_launch"})");
  } else {
    reply = response("404 Not Found", "text/plain; charset=utf-8", "not found");
  }
  std::string_view rest = reply;
  while (!rest.empty()) {
    const ssize_t n = ::send(client, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int run_temporary_server(const StartOptions& options, const fs::path& data_dir) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  Fd signals(::signalfd(-1, &stop_signals, SFD_CLOEXEC));

  LockResult lock = acquire_instance_lock(data_dir / "tolvane.lock");
  if (lock.busy) return 0;

  int listen_fd = bind_loopback(options.ui_port);
  if (listen_fd < 0 && options.daemon && options.ui_port != 0) listen_fd = bind_loopback(0);
  if (listen_fd < 0) return 0;
  Fd listener(listen_fd);

  std::uint16_t port = options.ui_port;
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0)
    port = ntohs(bound.sin_port);
  write_ui_port(data_dir, port);

  for (;;) {
    pollfd fds[2] = {{listener.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    const int n = ::poll(fds, signals.get() >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents & POLLIN) {
      Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() >= 0) serve_one(client.get());
    }
  }
  std::error_code ec;
  fs::remove(data_dir / "ui.port", ec);
  return 0;
}

}  // namespace tv4::main
