// Two costs of the streamed install. First, the time from an executor
// progress line to its frames at a loopback client, against two bare chunks
// through the same response channel. Second, one install run over actions
// whose npm step is a fake that returns at once, against the same actions
// executed one by one without the pipeline around them.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <mutex>

#include "blueprint/executor.hpp"
#include "blueprints/install.hpp"
#include "http/server.hpp"
#include "pc_ops/stream.hpp"
#include "server/events.hpp"
#include "snapshot_store/store.hpp"
#include "support/ratio.hpp"
#include "support/raw_http.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tv4;

// One open event stream whose sending end the benchmark holds.
struct StreamFixture {
  StreamFixture() : runtime({2, 2}) {
    server = std::move(*http::Server::bind(runtime));
    http::Router r;
    r.route_sync("GET", "/s", [this](http::Request) {
      auto [tx, rx] = http::body_channel();
      {
        std::lock_guard lock(mutex);
        emitter.frames = std::move(tx);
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
  http::Runtime runtime;
  std::unique_ptr<http::Server> server;
  std::mutex mutex;
  pc_ops::OpStreamContext emitter;
  std::unique_ptr<test::RawConn> conn;
};

void BM_ProgressLineToClient(benchmark::State& st) {
  StreamFixture f;
  for (auto _ : st) {
    // A step frame with its "cmd" log frame, read as one arrival.
    pc_ops::stream_running_step(f.emitter, "install_pkg", "install_npm_package", "added 1 package");
    std::string got;
    while (got.find("event: log") == std::string::npos ||
           got.find("\n\n", got.find("event: log")) == std::string::npos)
      got += f.conn->read_some(std::chrono::seconds(5));
  }
}

void BM_BareChunkToClient(benchmark::State& st) {
  StreamFixture f;
  const std::string step = "event: step\ndata: {}\n\n";
  const std::string log = "event: log\ndata: {}\n\n";
  for (auto _ : st) {
    f.emitter.frames.send(step);
    f.emitter.frames.send(log);
    std::string got;
    while (got.find("event: log") == std::string::npos ||
           got.find("\n\n", got.find("event: log")) == std::string::npos)
      got += f.conn->read_some(std::chrono::seconds(5));
  }
}

// A sandbox with a fake npm that installs a package with a command at once.
struct RunFixture {
  RunFixture() : root(fs::temp_directory_path() / "tv4-bench-install") {
    fs::remove_all(root);
    core = app_state::CoreContext::create(root, "tv4_loc_00000000000000000000000000000000", 15790,
                                          snapshot_store::open(root / "snapshots.db").value());
    core.scan_real_home = false;
    const fs::path npm = core.sandbox_dir / "runtimes/node/bin/npm";
    fs::create_directories(npm.parent_path());
    std::ofstream(npm) << "#!/bin/sh\n[ \"$1\" = config ] && exit 0\nNM=\"$3/node_modules\"\n"
                          "mkdir -p \"$NM/tool\"\necho '{\"name\":\"tool\",\"version\":\"1.0.0\"}' > "
                          "\"$NM/tool/package.json\"\n";
    fs::permissions(npm, fs::perms::owner_all);
    using namespace blueprint;
    bp.id = "bench-app";
    bp.kind = "app";
    PatchSet::List bind = {{"/env/ANTHROPIC_BASE_URL", "${LOCAL_GW_ANTHROPIC}", false},
                           {"/env/ANTHROPIC_AUTH_TOKEN", "${LOCAL_GW_TOKEN}", false}};
    bp.actions = {
        {{BackupSnapshot{{"${SANDBOX_HOME}/.tool/settings.json"}}}, std::nullopt},
        {{InstallNpmPackage{"tool", std::nullopt, std::nullopt, std::nullopt}}, std::nullopt},
        {{PatchJsonc{"${SANDBOX_HOME}/.tool/settings.json", PatchSet{bind}}}, std::nullopt},
    };
  }
  ~RunFixture() { fs::remove_all(root); }
  fs::path root;
  app_state::CoreContext core;
  blueprints::Blueprint bp;
};

void BM_InstallRun(benchmark::State& st) {
  RunFixture f;
  for (auto _ : st) {
    auto out = blueprints::run_blueprint(f.core, f.bp, blueprints::discarding_sink());
    if (!out) st.SkipWithError(out.error().c_str());
  }
}

void BM_ActionsAlone(benchmark::State& st) {
  RunFixture f;
  auto vars = blueprints::expand_target_path(f.core, "http://127.0.0.1:15790/anthropic",
                                             "http://127.0.0.1:15790/openai", f.core.local_gateway_token);
  auto ctx = blueprint::exec_context_new(f.core.sandbox_dir);
  ctx.vars = vars;
  (void)blueprint::ensure_sandbox_dirs(f.core.sandbox_dir);
  const auto actions = f.bp.action_list();
  const auto targets = blueprint::collect_snapshot_targets(actions, vars);
  const blueprint::ProgressSink sink = [](const std::string&) {};
  for (auto _ : st) {
    std::optional<std::string> snap;
    bool shim = false;
    for (const auto& a : actions) {
      auto r = blueprint::execute_action(f.bp.id, a, ctx, f.core.snapshot_store->db_path, targets, snap, sink,
                                         shim);
      if (!r) st.SkipWithError(r.error().message().c_str());
    }
  }
}

}  // namespace

BENCHMARK(BM_BareChunkToClient);
BENCHMARK(BM_ProgressLineToClient);
BENCHMARK(BM_ActionsAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InstallRun)->Unit(benchmark::kMillisecond);
TV4_BENCH_RATIO("BM_ProgressLineToClient", "BM_BareChunkToClient");
TV4_BENCH_RATIO("BM_InstallRun", "BM_ActionsAlone");
