// The desktop router on 127.0.0.1 for the wrk comparison in bench/http_engine.sh.
// usage: tv4_bench_desktop_serve [io_threads]; prints the bound port, serves
// until SIGINT or SIGTERM.
#include <fmt/format.h>
#include <pthread.h>

#include <csignal>
#include <cstdlib>

#include "http/server.hpp"
#include "main/start_state.hpp"
#include "server/routes.hpp"

// Runs the desktop router as a standalone server until a signal ends it. The stop signals are
// blocked before the runtime is created, so its threads inherit the mask and sigwait receives them
// here. The server is bound first because the app state needs its port, and the port is printed
// only after the router has started.
int main(int argc, char** argv) {
  unsigned threads = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 4;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts

  tv4::http_client::global_init();
  tv4::http::Runtime runtime({threads, 4});
  auto server = tv4::http::Server::bind(runtime);
  if (!server) {
    fmt::print(stderr, "bind failed: {}\n", server.error().message());
    return 1;
  }
  tv4::main::AppStateInputs in;
  in.data_dir = std::filesystem::temp_directory_path() / "tv4-bench-serve";
  in.ui_port = (*server)->port();
  auto cloud = tv4::cloud_client::CloudClient::create(in.data_dir, "http://127.0.0.1:9",
                                                      tv4::cloud_client::SecretLoader{});
  if (!cloud) return 1;
  in.cloud = std::move(*cloud);
  auto state = tv4::main::make_app_state(std::move(in));
  (*server)->start(tv4::server::build_router(state));
  fmt::print("{}\n", (*server)->port());
  // Into a pipe, stdout is buffered, and sigwait blocks next; without the flush a reader wouldn't
  // see the port.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  state.shutdown->set();
  (*server)->shutdown(std::chrono::seconds(1));
  return 0;
}
