// The tool audit over six fake tools: with the latest-version lookups off, and
// with every registry accepting connections but never answering, against the
// same six version commands run one after another.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "endpoints/endpoint_settings.hpp"
#include "runtime/process.hpp"
#include "support/block_on.hpp"
#include "support/ratio.hpp"
#include "support/temp_dir.hpp"
#include "tool_optimizer/audit.hpp"

namespace {

namespace fs = std::filesystem;

// Times the tool audit with its lookups off and on against running the same tools' version
// commands in turn. machine does the setup on first use: it writes the fake programs, points the
// environment at them and directs the registry addresses to a local listening socket. Each
// benchmark calls it before its loop, so the setup isn't timed and the audit finds the fakes.
struct Machine {
  fs::path root;
  std::vector<fs::path> programs;
  int silent_fd = -1;
};

const Machine& machine() {
  static const Machine m = [] {
    Machine out;
    static const tv4::test::TempDir temp;
    const std::string templ = temp.path().string();
    out.root = templ;
    fs::create_directories(out.root / "bin");
    fs::create_directories(out.root / "home");
    for (const char* name : {"claude", "codex", "gemini", "opencode", "openclaw", "aider"}) {
      const fs::path p = out.root / "bin" / name;
      // The script ignores its arguments, so `claude --version` prints "claude 1.2.3". The stream
      // closes at the end of this statement, before the file is made executable.
      std::ofstream(p) << "#!/bin/sh\necho '" << name << " 1.2.3'\n";
      ::chmod(p.c_str(), 0755);
      out.programs.push_back(p);
    }
    ::setenv("HOME", (out.root / "home").c_str(), 1);
    ::setenv("PATH", (out.root / "bin").c_str(), 1);
    ::setenv("TV4_DATA_DIR", (out.root / "data").c_str(), 1);
    // Registries that take the connection and never answer.
    out.silent_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0 here, so the kernel picks a free one, which getsockname reads back for the
    // address below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(out.silent_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(out.silent_fd, 128);
    socklen_t len = sizeof a;
    ::getsockname(out.silent_fd, reinterpret_cast<sockaddr*>(&a), &len);
    // Nothing calls accept: the kernel completes connections into the listen queue by itself, so a
    // client connects and then waits for a reply.
    const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // Starts from a copy of the current settings, so the fields not changed here keep their
    // values.
    auto s = tv4::endpoints::endpoint_settings();
    s.public_npm_registry = base + "/npm";
    s.cn_npm_registry = base + "/mirror";
    s.pypi_base = base + "/pypi";
    tv4::endpoints::set_endpoint_settings(s);
    return out;
  }();
  return m;
}

void BM_SixVersionRuns(benchmark::State& state) {
  const Machine& m = machine();
  for (auto _ : state) {
    // One command finishes before the next starts, so a pass costs the sum of six runs.
    for (const auto& p : m.programs) {
      tv4::runtime::CommandSpec cmd(p.string());
      cmd.arg("--version");
      auto r = tv4::runtime::run_with_timeout(cmd, std::chrono::seconds(10));
      if (!r) state.SkipWithError("version run failed");
      benchmark::DoNotOptimize(r);
    }
  }
}
BENCHMARK(BM_SixVersionRuns)->Unit(benchmark::kMillisecond);

void BM_AuditWithoutLookups(benchmark::State& state) {
  machine();
  for (auto _ : state) {
    auto r = tv4::test::block_on(tv4::tool_optimizer::audit_tools("en", false));
    // An audit that missed some tools would do less work and look fast, so a count other than six
    // marks the run as failed.
    if (r.installed_count != 6) state.SkipWithError("tools not found");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AuditWithoutLookups)->Unit(benchmark::kMillisecond);
TV4_BENCH_RATIO("BM_AuditWithoutLookups", "BM_SixVersionRuns");

void BM_AuditSilentRegistries(benchmark::State& state) {
  machine();
  for (auto _ : state) {
    auto r = tv4::test::block_on(tv4::tool_optimizer::audit_tools("en", true));
    benchmark::DoNotOptimize(r);
  }
}
// A fixed count bounds the time spent on silent registries; it also adds "/iterations:2" to the
// name used below.
BENCHMARK(BM_AuditSilentRegistries)->Unit(benchmark::kMillisecond)->Iterations(2);
TV4_BENCH_RATIO("BM_AuditSilentRegistries/iterations:2", "BM_SixVersionRuns");

}  // namespace
