// The agent turn, in its second leg (the turn's environment is built by the
// first): the time from the fake cloud sending a tool call to the UI reading
// that call's finished activity frame, against reading the fake cloud's
// stream directly; and a step of three reads of 20, 40 and 60 ms, from the
// calls leaving the cloud to their continue request arriving, against the
// slowest read alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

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

using Clock = std::chrono::steady_clock;

std::string call(int n, int sleep_ms) {
  return tv4::test::sse("tool_call", "{\"call_id\":\"c_00000000000" + std::to_string(n) +
                                         "\",\"name\":\"list_dir\",\"input\":{\"path\":\"/tmp\",\"depth\":1,"
                                         "\"sleep_ms\":" +
                                         std::to_string(sleep_ms) + "}}");
}

// The first leg asks for one instant read; the first continue request is
// answered with `calls`, stamped as they leave; the second ends the turn and
// is stamped as it arrives.
struct Cloud {
  explicit Cloud(std::vector<std::string> calls) : calls(std::move(calls)) {}
  std::vector<std::string> calls;
  std::atomic<int> continues{0};
  std::atomic<Clock::rep> sent{0};
  std::atomic<Clock::rep> continued{0};
  tv4::test::FakeCloud cloud{[this](const tv4::test::FakeCloud::Call& c) {
    if (c.path == "/v1/quill/session/init")
      return tv4::test::sealed(200, R"({"session_token":"b","expires_in":3600})");
    const auto more = tv4::test::sse("done", R"({"reply":"r","stop":"tool_use","loop_id":"L"})");
    if (c.path == "/v1/quill/turn/stream") return tv4::test::event_stream({{call(9, 0) + more, {}}});
    if (continues++ == 0) {
      std::string body;
      for (const auto& s : calls) body += s;
      return tv4::test::event_stream(
          {{body + more, [this] { sent = Clock::now().time_since_epoch().count(); }}});
    }
    continued = Clock::now().time_since_epoch().count();
    return tv4::test::event_stream({{tv4::test::sse("done", R"({"reply":"ok","stop":"end_turn"})"), {}}});
  }};
};

Clock::time_point at(const std::atomic<Clock::rep>& stamp) {
  return Clock::time_point{Clock::duration(stamp.load())};
}

struct Desktop {
  explicit Desktop(Cloud& cloud) : runtime({4, 8}) {
    server = std::move(*tv4::http::Server::bind(runtime));
    tv4::main::AppStateInputs in;
    in.data_dir = std::filesystem::temp_directory_path() / "tv4-bench-agent-turn";
    in.ui_port = server->port();
    in.cloud = std::move(*tv4::cloud_client::CloudClient::create(in.data_dir, cloud.cloud.base(),
                                                                 tv4::cloud_client::SecretLoader{}));
    state = tv4::main::make_app_state(std::move(in));
    state.login_required = false;
    state.core->with([](tv4::app_state::CoreContext& c) {
      c.endpoint_scanner = [](const tv4::app_state::CoreContext&) { return std::vector<std::string>{}; };
    });
    // Reads that only sleep, so the loop's own cost is what shows.
    state.read_executor = [](const tv4::cloud_client::ToolCall& c,
                             const tv4::agent::prepare::ReadCallContext&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(c.input.value("sleep_ms", 0)));
      return nlohmann::json{{"kind", "dir_listing"}, {"entries", nlohmann::json::array()}};
    };
    server->start(tv4::server::build_router(state));
    const std::string body = R"({"prompt":"zzqv","lang":"en"})";
    request = "POST /api/tiko/ask/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server->port()) +
              "\r\nContent-Type: application/json\r\nx-tolvane-token: " + state.session_token +
              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  ~Desktop() {
    state.shutdown->set();
    server.reset();
  }
  tv4::http::Runtime runtime;
  std::unique_ptr<tv4::http::Server> server;
  tv4::app_state::AppState state;
  std::string request;
};

void read_until(tv4::test::RawConn& conn, std::string& got, std::string_view mark) {
  while (got.find(mark) == std::string::npos) {
    const std::string more = conn.read_some(std::chrono::seconds(10));
    if (more.empty()) return;
    got += more;
  }
}

void BM_ToolCallToActivity(benchmark::State& st) {
  Cloud cloud({call(1, 0)});
  Desktop desktop(cloud);
  for (auto _ : st) {
    cloud.continues = 0;
    tv4::test::RawConn conn(desktop.server->port());
    conn.send(desktop.request);
    std::string got;
    read_until(conn, got, R"("id":"tool:c_000000000001","status":"done")");
    const auto t1 = Clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - at(cloud.sent)).count());
    read_until(conn, got, "event: done");
  }
}

// The same answer read straight from the fake cloud.
void BM_ToolCallDirect(benchmark::State& st) {
  Cloud cloud({call(1, 0)});
  const auto dir = std::filesystem::temp_directory_path() / "tv4-bench-agent-turn-direct";
  auto client =
      *tv4::cloud_client::CloudClient::create(dir, cloud.cloud.base(), tv4::cloud_client::SecretLoader{});
  const auto key = *tv4::cloud_client::server_seal_key(client);
  const std::string path = "/v1/quill/turn/continue";
  auto sealed = tv4::seal::seal_request("POST " + path, "{}", 1'760'000'000, key.key_id, key.key);
  const std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(cloud.cloud.port()) +
      "\r\nContent-Length: " + std::to_string(sealed->body.size()) + "\r\n\r\n" + sealed->body;
  for (auto _ : st) {
    cloud.continues = 0;
    tv4::test::RawConn conn(cloud.cloud.port());
    conn.send(request);
    std::string got;
    read_until(conn, got, "c_000000000001");
    const auto t1 = Clock::now();
    st.SetIterationTime(std::chrono::duration<double>(t1 - at(cloud.sent)).count());
  }
}

void BM_StepOfThreeReads(benchmark::State& st) {
  Cloud cloud({call(1, 20), call(2, 60), call(3, 40)});
  Desktop desktop(cloud);
  for (auto _ : st) {
    cloud.continues = 0;
    tv4::test::RawConn conn(desktop.server->port());
    conn.send(desktop.request);
    std::string got;
    read_until(conn, got, "event: done");
    st.SetIterationTime(std::chrono::duration<double>(at(cloud.continued) - at(cloud.sent)).count());
  }
}

void BM_SlowestReadAlone(benchmark::State& st) {
  for (auto _ : st) {
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    st.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

BENCHMARK(BM_ToolCallToActivity)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToolCallDirect)->UseManualTime()->Iterations(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StepOfThreeReads)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SlowestReadAlone)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
TV4_BENCH_RATIO("BM_ToolCallToActivity/iterations:100/manual_time",
                "BM_ToolCallDirect/iterations:100/manual_time");
TV4_BENCH_RATIO("BM_StepOfThreeReads/iterations:20/manual_time",
                "BM_SlowestReadAlone/iterations:20/manual_time");

}  // namespace
