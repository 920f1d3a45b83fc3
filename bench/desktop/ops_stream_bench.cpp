// Two costs of the streamed operations. First, the time from sending POST
// /api/ops/stream to the client's receipt of the "init" frame, against a bare
// event-stream route of the same server that sends one frame at once. Second,
// the time from a work function's progress event to its frame at a loopback
// client, against a bare chunk through the same response channel.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "http/server.hpp"
#include "main/start_state.hpp"
#include "pc_ops/stream.hpp"
#include "server/events.hpp"
#include "server/routes.hpp"
#include "snapshot_store/store.hpp"
#include "support/ratio.hpp"
#include "support/raw_http.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tv4;

// The desktop router with one extra route: a stream that sends one frame and ends.
struct ServerFixture {
  ServerFixture() : root(fs::temp_directory_path() / "tv4-bench-ops"), runtime({2, 4}) {
    fs::remove_all(root);
    fs::create_directories(root);
    server = std::move(*http::Server::bind(runtime));
    main::AppStateInputs in;
    in.data_dir = root;
    in.ui_port = server->port();
    in.gateway_port = 15790;
    in.cloud =
        cloud_client::CloudClient::create(root, "http://127.0.0.1:9", cloud_client::SecretLoader{}).value();
    state = main::make_app_state(std::move(in));
    state.core->with([](app_state::CoreContext& c) {
      c.scan_real_home = false;
      c.endpoint_scanner = [](const app_state::CoreContext&) { return std::vector<std::string>{}; };
    });
    http::Router r = server::build_router(state);
    r.route_sync("POST", "/bench/sse", [](http::Request) {
      auto [tx, rx] = http::body_channel();
      http::send_sse_event(tx, "init", nlohmann::ordered_json::object());
      return http::sse_response(std::move(rx));
    });
    server->start(std::move(r));
  }
  ~ServerFixture() {
    state.shutdown->set();
    server.reset();
    fs::remove_all(root);
  }

  // Time until the first frame; the rest of the stream is read untimed.
  void first_frame(benchmark::State& st, const std::string& path, const std::string& body) {
    const std::string req =
        "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
        "\r\nConnection: close\r\nContent-Type: application/json\r\nx-tolvane-token: " + state.session_token +
        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (auto _ : st) {
      test::RawConn conn(server->port());
      conn.send(req);
      std::string got;
      while (got.find("event: init") == std::string::npos) {
        const std::string more = conn.read_some(std::chrono::seconds(5));
        if (more.empty()) {
          st.SkipWithError("no init frame");
          return;
        }
        got += more;
      }
      st.PauseTiming();
      while (!conn.read_some(std::chrono::seconds(5)).empty()) {
      }
      st.ResumeTiming();
    }
  }

  fs::path root;
  http::Runtime runtime;
  std::unique_ptr<http::Server> server;
  app_state::AppState state;
};

void BM_EmptyStreamFirstFrame(benchmark::State& st) {
  ServerFixture f;
  f.first_frame(st, "/bench/sse", "{}");
}

void BM_OpsStreamFirstFrame(benchmark::State& st) {
  ServerFixture f;
  f.first_frame(st, "/api/ops/stream", R"({"op_id":"connect_claude_desktop","lang":"en"})");
}

// One open event stream whose sending end the benchmark holds.
struct StreamFixture {
  StreamFixture() : runtime({2, 2}) {
    server = std::move(*http::Server::bind(runtime));
    http::Router r;
    r.route_sync("GET", "/s", [this](http::Request) {
      auto [tx, rx] = http::body_channel();
      {
        std::lock_guard lock(mutex);
        frames = std::move(tx);
      }
      return http::sse_response(std::move(rx));
    });
    server->start(std::move(r));
    conn = std::make_unique<test::RawConn>(server->port());
    conn->send("GET /s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    (void)conn->read_some(std::chrono::seconds(5));  // the response head
  }
  ~StreamFixture() {
    conn.reset();
    server.reset();
  }
  void wait_for_frame(const char* name) {
    std::string got;
    while (got.find(name) == std::string::npos || got.find("\n\n", got.find(name)) == std::string::npos)
      got += conn->read_some(std::chrono::seconds(5));
  }
  http::Runtime runtime;
  std::unique_ptr<http::Server> server;
  std::mutex mutex;
  http::BodySender frames;
  std::unique_ptr<test::RawConn> conn;
};

void BM_BareChunkToClient(benchmark::State& st) {
  StreamFixture f;
  const std::string log = "event: log\ndata: {}\n\n";
  for (auto _ : st) {
    f.frames.send(log);
    f.wait_for_frame("event: log");
  }
}

void BM_ProgressEventToClient(benchmark::State& st) {
  StreamFixture f;
  const pc_ops::ProgressFn progress = pc_ops::progress_event_shim{f.frames, pc_ops::Clock::now()};
  for (auto _ : st) {
    progress({pc_ops::OpProgressEvent::Log{"Scanning npm cache: /home/user/.npm/_cacache", "cmd"}});
    f.wait_for_frame("event: log");
  }
}

}  // namespace

BENCHMARK(BM_EmptyStreamFirstFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OpsStreamFirstFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareChunkToClient)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgressEventToClient)->Unit(benchmark::kMicrosecond);
TV4_BENCH_RATIO("BM_OpsStreamFirstFrame", "BM_EmptyStreamFirstFrame");
TV4_BENCH_RATIO("BM_ProgressEventToClient", "BM_BareChunkToClient");
