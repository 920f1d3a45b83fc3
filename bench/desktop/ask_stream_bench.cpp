// The assistant's cloud stream: the event-stream parser on 64 KiB chunks
// against a plain memchr line split of the same bytes, and the time from the
// fake cloud sending a delta to the UI reading its frame through the desktop
// server, against reading the fake cloud's stream directly.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "cloud_client/request.hpp"
#include "cloud_client/turn_stream.hpp"
#include "http/server.hpp"
#include "main/start_state.hpp"
#include "seal/envelope.hpp"
#include "server/routes.hpp"
#include "support/fake_cloud.hpp"
#include "support/ratio.hpp"
#include "support/raw_http.hpp"

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// A cloud answer of many small deltas, ~8 MiB.
const std::string& stream_bytes() {
  static const std::string bytes = [] {
    std::string out;
    std::size_t i = 0;
    while (out.size() < (8u << 20)) {
      out += "event: delta\ndata: {\"text\":\"piece " + std::to_string(i++) +
             " of a streamed answer about relay settings, with some words\"}\n\n";
    }
    return out;
  }();
  return bytes;
}

void BM_SseParser64K(benchmark::State& st) {
  const std::string& bytes = stream_bytes();
  std::size_t deltas = 0;
  for (auto _ : st) {
    tv4::cloud_client::EventStreamParser p(
        [&](std::string_view, std::string_view, const nlohmann::json&) { ++deltas; });
    for (std::size_t at = 0; at < bytes.size(); at += kChunk)
      benchmark::DoNotOptimize(p.push(std::string_view(bytes).substr(at, kChunk)));
  }
  benchmark::DoNotOptimize(deltas);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes.size()));
}

void BM_MemchrLines64K(benchmark::State& st) {
  const std::string& bytes = stream_bytes();
  std::size_t lines = 0;
  for (auto _ : st) {
    for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
      const char* p = bytes.data() + at;
      const char* end = p + std::min(kChunk, bytes.size() - at);
      while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
        ++lines;
        p = static_cast<const char*>(nl) + 1;
      }
    }
  }
  benchmark::DoNotOptimize(lines);
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * bytes.size()));
}

// Holds the fake cloud's delta until the measurement opens it.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return open; });
    open = false;
  }
  void release() {
    {
      std::lock_guard lock(m);
      open = true;
    }
    cv.notify_all();
  }
};

struct Cloud {
  Gate gate;
  tv4::test::FakeCloud cloud{[this](const tv4::test::FakeCloud::Call& c) {
    if (c.path == "/v1/quill/session/init")
      return tv4::test::sealed(200, R"({"session_token":"b","expires_in":3600})");
    return tv4::test::event_stream({{": open\n\n", {}},
                                    {tv4::test::sse("delta", R"({"text":"MARK"})"), [this] { gate.wait(); }},
                                    {tv4::test::sse("done", R"({"reply":"MARK"})"), {}}});
  }};
};

// Sends `request` on a new connection, waits for `ready`, then measures from
// the gate's opening to the delta's arrival.
void measure(benchmark::State& st, Cloud& cloud, std::uint16_t port, const std::string& request,
             std::string_view ready) {
  for (auto _ : st) {
    tv4::test::RawConn conn(port);
    conn.send(request);
    std::string got;
    while (got.find(ready) == std::string::npos) got += conn.read_some(std::chrono::seconds(10));
    const auto t0 = std::chrono::steady_clock::now();
    cloud.gate.release();
    while (got.find("MARK") == std::string::npos) got += conn.read_some(std::chrono::seconds(10));
    const auto t1 = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    while (got.find("event: done") == std::string::npos && !got.empty()) {
      const std::string more = conn.read_some(std::chrono::seconds(10));
      if (more.empty()) break;
      got += more;
    }
  }
}

void BM_DeltaToUi(benchmark::State& st) {
  Cloud cloud;
  tv4::http::Runtime runtime({4, 4});
  auto server = std::move(*tv4::http::Server::bind(runtime));
  tv4::main::AppStateInputs in;
  in.data_dir = std::filesystem::temp_directory_path() / "tv4-bench-ask";
  in.ui_port = server->port();
  in.cloud = std::move(*tv4::cloud_client::CloudClient::create(in.data_dir, cloud.cloud.base(),
                                                               tv4::cloud_client::SecretLoader{}));
  auto state = tv4::main::make_app_state(std::move(in));
  state.login_required = false;
  state.core->with([](tv4::app_state::CoreContext& c) {
    c.endpoint_scanner = [](const tv4::app_state::CoreContext&) { return std::vector<std::string>{}; };
  });
  server->start(tv4::server::build_router(state));
  const std::string body = R"({"prompt":"zzqv","lang":"en"})";
  const std::string request =
      "POST /api/tiko/ask/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
      "\r\nContent-Type: application/json\r\n" + "x-tolvane-token: " + state.session_token +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // The cloud stage has started once its "running" trace is out.
  measure(st, cloud, server->port(), request, "Tolvane Cloud Brain streaming");
  state.shutdown->set();
  server.reset();
}

void BM_DeltaDirect(benchmark::State& st) {
  Cloud cloud;
  // The fake opens the envelope first, so the direct read sends a sealed body too.
  const auto dir = std::filesystem::temp_directory_path() / "tv4-bench-ask-direct";
  auto client =
      *tv4::cloud_client::CloudClient::create(dir, cloud.cloud.base(), tv4::cloud_client::SecretLoader{});
  const auto key = *tv4::cloud_client::server_seal_key(client);
  const std::string path = "/v1/quill/turn/stream";
  auto sealed = tv4::seal::seal_request("POST " + path, "{}", 1'760'000'000, key.key_id, key.key);
  const std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(cloud.cloud.port()) +
      "\r\nContent-Length: " + std::to_string(sealed->body.size()) + "\r\n\r\n" + sealed->body;
  measure(st, cloud, cloud.cloud.port(), request, ": open");
}

BENCHMARK(BM_SseParser64K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemchrLines64K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeltaToUi)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeltaDirect)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
TV4_BENCH_RATIO("BM_SseParser64K", "BM_MemchrLines64K");
TV4_BENCH_RATIO("BM_DeltaToUi/iterations:200/manual_time", "BM_DeltaDirect/iterations:200/manual_time");

}  // namespace
