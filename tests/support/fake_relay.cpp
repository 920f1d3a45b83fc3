#include "support/fake_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "runtime/process.hpp"

namespace tv4::test {

namespace {

int listen_on(std::uint16_t wanted, std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(wanted);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Accepts until stopped; polls so the destructor can end the loop.
template <class Serve>
void accept_until(int listen_fd, const std::atomic<bool>& stop, Serve serve) {
  while (!stop) {
    pollfd p{listen_fd, POLLIN, 0};
    if (::poll(&p, 1, 50) != 1) continue;
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) serve(fd);
  }
}

// The request head, read up to the blank line; empty on failure.
template <class Read>
std::string read_head(Read read) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    const long n = read(buf, sizeof buf);
    if (n <= 0) return {};
    head.append(buf, static_cast<std::size_t>(n));
    if (head.size() > 65'536) return {};
  }
  return head.substr(0, head.find("\r\n\r\n") + 4);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const long n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void wait_stop(const std::atomic<bool>& stop, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!stop && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace

RelayAnswer RelayAnswer::status(unsigned code, std::string body, std::string extra_headers) {
  RelayAnswer a;
  a.raw = "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
  return a;
}

FakeRelay::FakeRelay(std::optional<Tls> tls, std::uint16_t port) : tls_(std::move(tls)) {
  if (tls_) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_file(ctx, tls_->cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, tls_->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      throw std::runtime_error("TLS set-up failed");
    }
    ssl_ctx_ = ctx;
  }
  listen_fd_ = listen_on(port, &port_);
  thread_ = std::thread([this] { accept_loop(); });
}

FakeRelay::~FakeRelay() {
  stop_ = true;
  thread_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  for (int fd : open_fds_) ::close(fd);
  ::close(listen_fd_);
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

void FakeRelay::set(const std::string& path, RelayAnswer answer) {
  std::lock_guard lock(mu_);
  answers_[path] = std::move(answer);
}

std::string FakeRelay::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeRelay::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeRelay::accept_loop() {
  accept_until(listen_fd_, stop_, [this](int fd) {
    ++connections_;
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  });
}

void FakeRelay::serve(int fd) {
  SSL* ssl = nullptr;
  if (ssl_ctx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
  }
  auto read = [&](char* buf, std::size_t n) -> long {
    if (ssl) return SSL_read(ssl, buf, static_cast<int>(n));
    return ::recv(fd, buf, n, 0);
  };
  const std::string head = read_head(read);
  if (!head.empty()) {
    const auto sp1 = head.find(' ');
    const auto sp2 = head.find(' ', sp1 + 1);
    const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    RelayAnswer answer = RelayAnswer::status(404, "{\"error\":\"not found\"}");
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head);
      if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
    }
    if (answer.hang) {
      wait_stop(stop_, std::chrono::minutes(5));
    } else {
      wait_stop(stop_, answer.delay);
      if (ssl)
        SSL_write(ssl, answer.raw.data(), static_cast<int>(answer.raw.size()));
      else
        write_all(fd, answer.raw);
    }
  }
  if (ssl) SSL_free(ssl);
  ::shutdown(fd, SHUT_WR);
}

FakeProxy::FakeProxy(bool refuse, std::uint16_t port) : refuse_(refuse) {
  listen_fd_ = listen_on(port, &port_);
  thread_ = std::thread([this] { accept_loop(); });
}

FakeProxy::~FakeProxy() {
  stop_ = true;
  thread_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  for (int fd : open_fds_) ::close(fd);
  ::close(listen_fd_);
}

std::string FakeProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> FakeProxy::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeProxy::accept_loop() {
  accept_until(listen_fd_, stop_, [this](int fd) {
    ++connections_;
    std::lock_guard lock(mu_);
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  });
}

void FakeProxy::serve(int fd) {
  const std::string head = read_head([fd](char* b, std::size_t n) -> long { return ::recv(fd, b, n, 0); });
  if (head.empty()) return;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(head);
  }
  auto refuse = [fd] {
    write_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  // "GET http://127.0.0.1:PORT/path HTTP/1.1"
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  if (refuse_ || !target.starts_with("http://")) return refuse();
  const auto slash = target.find('/', 7);
  const std::string authority = target.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
  const std::string path = slash == std::string::npos ? "/" : target.substr(slash);
  const auto colon = authority.rfind(':');
  const std::string host = authority.substr(0, colon);
  if (host != "127.0.0.1" && host != "localhost") return refuse();
  int port = 80;
  if (colon != std::string::npos) port = std::stoi(authority.substr(colon + 1));
  if (upstream_) port = upstream_;
  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (up >= 0) {
    // Shut down with the rest, so a hanging upstream cannot hold the worker.
    std::lock_guard lock(mu_);
    open_fds_.push_back(up);
    if (stop_) return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (up < 0 || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return refuse();
  std::string forwarded = head.substr(0, sp1) + " " + path + head.substr(sp2);
  write_all(up, forwarded);
  char buf[8192];
  for (;;) {
    const long n = ::recv(up, buf, sizeof buf, 0);
    if (n <= 0 || !write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) break;
  }
  ::shutdown(fd, SHUT_WR);
}

FakeRelay::Tls make_self_signed(const std::filesystem::path& dir, const std::string& alt_names) {
  FakeRelay::Tls tls{dir / "cert.pem", dir / "key.pem"};
  runtime::CommandSpec cmd("openssl");
  cmd.arg("req").arg("-x509").arg("-newkey").arg("rsa:2048").arg("-nodes");
  cmd.arg("-keyout").arg(tls.key.string()).arg("-out").arg(tls.cert.string());
  cmd.arg("-days")
      .arg("1")
      .arg("-subj")
      .arg("/CN=127.0.0.1")
      .arg("-addext")
      .arg("subjectAltName=" + alt_names);
  auto out = runtime::run_with_timeout(cmd, std::chrono::seconds(60));
  if (!out || out->exit_code != 0) throw std::runtime_error("openssl could not make a certificate");
  return tls;
}

}  // namespace tv4::test
