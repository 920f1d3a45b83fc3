// Fan-out of one UI event to many open /api/events streams: the time from
// publishing until every client has read the frame, against one stream.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "http/server.hpp"
#include "main/start_state.hpp"
#include "server/routes.hpp"
#include "support/ratio.hpp"
#include "support/raw_http.hpp"

namespace {

struct Fixture {
  explicit Fixture(int streams) : runtime({4, 4}) {
    server = std::move(*tv4::http::Server::bind(runtime));
    tv4::main::AppStateInputs in;
    in.data_dir = std::filesystem::temp_directory_path() / "tv4-bench-events";
    in.ui_port = server->port();
    in.cloud = std::move(*tv4::cloud_client::CloudClient::create(in.data_dir, "http://127.0.0.1:9",
                                                                 tv4::cloud_client::SecretLoader{}));
    state = tv4::main::make_app_state(std::move(in));
    server->start(tv4::server::build_router(state));
    for (int i = 0; i < streams; ++i) {
      auto c = std::make_unique<tv4::test::RawConn>(server->port());
      c->send("GET /api/events?token=" + state.session_token +
              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) + "\r\n\r\n");
      std::string got;
      while (got.find(": ping\n\n") == std::string::npos) got += c->read_some(std::chrono::seconds(5));
      conns.push_back(std::move(c));
    }
  }
  ~Fixture() {
    state.shutdown->set();
    conns.clear();
    server.reset();
  }
  tv4::http::Runtime runtime;
  std::unique_ptr<tv4::http::Server> server;
  tv4::app_state::AppState state;
  std::vector<std::unique_ptr<tv4::test::RawConn>> conns;
};

void fan_out(benchmark::State& st, int streams) {
  Fixture f(streams);
  for (auto _ : st) {
    f.state.ui_events->send({tv4::app_state::UiPushEvent::StateUpdated{}});
    for (auto& c : f.conns) {
      std::string got;
      while (got.find("state_updated") == std::string::npos) got += c->read_some(std::chrono::seconds(5));
    }
  }
}

void BM_FanOut200(benchmark::State& st) { fan_out(st, 200); }
void BM_FanOut1(benchmark::State& st) { fan_out(st, 1); }

}  // namespace

BENCHMARK(BM_FanOut1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FanOut200)->UseRealTime()->Unit(benchmark::kMicrosecond);
TV4_BENCH_RATIO("BM_FanOut200/real_time", "BM_FanOut1/real_time");
