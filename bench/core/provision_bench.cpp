// Provisioning a portable Node.js from a 40 MB archive on a loopback dist site
// (download, checksum, unpack, version check, swap) against curl + sha256sum +
// tar -xzf of the same archive from the same server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "blueprint/download.hpp"
#include "blueprint/provision.hpp"
#include "random/random.hpp"
#include "runtime/process.hpp"
#include "support/ratio.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Static files on 127.0.0.1, one request per connection.
class FileServer {
 public:
  // The thread starts last because loop() uses the map and the socket at once. The socket is
  // already listening by then, so a client that connects early waits in the queue.
  explicit FileServer(std::map<std::string, std::string> files) : files_(std::move(files)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel choose a free one; getsockname reads the choice
    // back for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FileServer() {
    // The thread has to be joined before the socket is closed, or loop() could poll a descriptor
    // that is closed or already reused. An idle loop sees the flag within about 50 ms.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // Connections are served one after another on this thread, and the stop flag is looked at only
  // between them.
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit is what lets an idle loop notice the stop flag; a timeout and an error
      // both just go round again.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // A request may arrive in pieces, so they are collected until the blank line that ends the
      // headers, or until the client closes.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const auto sp = req.find(' ');
      // The target lies between the first two spaces. In "GET /dist/index.json HTTP/1.1" they are
      // at 3 and 20, so 16 characters are taken from position 4. An empty request gives an empty
      // target, which gets the 404.
      const std::string target = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
      auto it = files_.find(target);
      const std::string head =
          it == files_.end()
              ? std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
              : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(it->second.size()) +
                    "\r\nConnection: close\r\n\r\n";
      std::string_view out = head;
      // The first round sends the head, the second the body, which is empty for a 404. Both go out
      // through views, so the large archive is not copied for each request.
      for (int part = 0; part < 2; ++part) {
        while (!out.empty()) {
          // send may accept only part of the data, so the view is advanced by what was taken.
          // MSG_NOSIGNAL turns a client that hung up into an error return instead of a signal that
          // would end the process.
          const ssize_t n = ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
          if (n <= 0) break;
          out.remove_prefix(static_cast<std::size_t>(n));
        }
        out = it == files_.end() ? std::string_view{} : std::string_view(it->second);
      }
      ::close(c);
    }
  }

  std::map<std::string, std::string> files_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it on one thread while loop() reads it on another.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The server answers from strings in memory, so removing the directory in the destructor does not
// affect it, though it is still running then.
struct Fixture {
  fs::path dir;
  std::string archive_name;
  std::string archive;
  std::unique_ptr<FileServer> server;

  Fixture() {
    dir = fs::temp_directory_path() / ("tv4-provision-bench-" + tv4::random::alnum(6));
    const std::string version = "v99.1.2";
    const std::string top = "node-" + version + "-" + tv4::blueprint::node_platform().value();
    archive_name = top + ".tar.gz";
    const fs::path release = dir / "build" / top;
    fs::create_directories(release / "bin");
    // This script answers any call with v99.1.2, which gives the version check something to run.
    std::ofstream(release / "bin/node") << "#!/bin/sh\necho " << version << "\n";
    fs::permissions(release / "bin/node", fs::perms::owner_all);
    // Random bytes hardly compress, so the archive stays close to the 41,943,040 bytes written
    // here.
    std::ofstream(release / "lib.bin", std::ios::binary) << tv4::random::bytes(40u << 20);
    // With -C the entries begin with the release folder's name instead of the full path of the
    // build directory.
    auto tar = tv4::runtime::run_with_timeout(tv4::runtime::CommandSpec("tar")
                                                  .arg("-czf")
                                                  .arg((dir / archive_name).string())
                                                  .arg("-C")
                                                  .arg((dir / "build").string())
                                                  .arg(top),
                                              300s);
    if (!tar || tar->exit_code != 0) std::abort();
    std::ifstream in(dir / archive_name, std::ios::binary);
    archive.assign(std::istreambuf_iterator<char>(in), {});
    // The checksum is computed from the archive just read, and its line has the form sha256sum
    // prints: digest, two spaces, file name.
    server = std::make_unique<FileServer>(std::map<std::string, std::string>{
        {"/dist/index.json", R"([{"version":")" + version + R"(","lts":"Bench"}])"},
        {"/dist/" + version + "/SHASUMS256.txt",
         tv4::blueprint::sha256_hex(archive) + "  " + archive_name + "\n"},
        {"/dist/" + version + "/" + archive_name, archive},
    });
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Repeats the version set in the constructor; both have to change together.
  std::string archive_url() const { return server->url("/dist/v99.1.2/" + archive_name); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void run_or_fail(benchmark::State& state, tv4::runtime::CommandSpec cmd) {
  auto r = tv4::runtime::run_with_timeout(cmd, 300s);
  if (!r || r->exit_code != 0) state.SkipWithError(("failed: " + cmd.program).c_str());
}

void BM_EnsureRuntime(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path root = f.dir / "sandbox";
  for (auto _ : state) {
    state.PauseTiming();
    // The sandbox is emptied with the clock paused, so each iteration starts without an installed
    // runtime.
    fs::remove_all(root);
    state.ResumeTiming();
    // The served 99.1.2 is newer than the 99.0.0 asked for.
    auto node = tv4::blueprint::ensure_runtime(root, "99.0.0", false, f.server->url("/dist"));
    if (!node) state.SkipWithError(node.error().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.archive.size()));
}

void BM_CurlSha256sumTar(benchmark::State& state) {
  Fixture& f = fixture();
  const fs::path out = f.dir / "plain";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    // tar -C needs an existing directory, and curl -o needs the folder above its file.
    fs::create_directories(out / "x");
    state.ResumeTiming();
    const std::string file = (out / f.archive_name).string();
    run_or_fail(state, tv4::runtime::CommandSpec("curl")
                           .arg("-sS")
                           .arg("--noproxy")
                           .arg("*")
                           .arg("-o")
                           .arg(file)
                           .arg(f.archive_url()));
    run_or_fail(state, tv4::runtime::CommandSpec("sha256sum").arg(file));
    run_or_fail(state,
                tv4::runtime::CommandSpec("tar").arg("-xzf").arg(file).arg("-C").arg((out / "x").string()));
  }
  // Counts the compressed size, as BM_EnsureRuntime does, so the two rates can be compared.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.archive.size()));
}

}  // namespace

// MinTime becomes part of the benchmark's name as min_time:5.000, so changing it means changing
// the ratio line too.
BENCHMARK(BM_EnsureRuntime)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
BENCHMARK(BM_CurlSha256sumTar)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);
TV4_BENCH_RATIO("BM_EnsureRuntime/min_time:5.000/real_time", "BM_CurlSha256sumTar/min_time:5.000/real_time");
