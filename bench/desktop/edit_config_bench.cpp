// The configuration edit's card diff and preparation against GNU diff on the
// same two texts: the line-matching table at about a million cells, and the
// whole preparation of a 256 KiB settings file (read, working copy, lossless
// edit, redacted diff). GNU diff's time includes starting the process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/tools/edit_config.hpp"
#include "support/ratio.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A folder of its own under the system temporary folder, removed at exit.
const fs::path& work_dir() {
  static const fs::path dir = [] {
    static const tv4::test::TempDir temp;
    const std::string tmpl = temp.path().string();
    return fs::path(tmpl);
  }();
  return dir;
}

// 998 lines on each side, every third one different: (998 + 1)^2 cells.
struct LinePair {
  std::string old_text, new_text;
  fs::path old_file, new_file;
};
const LinePair& lcs_pair() {
  static const LinePair pair = [] {
    LinePair p;
    for (int i = 0; i < 998; ++i) {
      p.old_text += fmt::format("  \"setting_{}\": \"value {}\",\n", i, i);
      p.new_text += i % 3 == 0 ? fmt::format("  \"setting_{}\": \"changed {}\",\n", i, i * 7)
                               : fmt::format("  \"setting_{}\": \"value {}\",\n", i, i);
    }
    p.old_file = work_dir() / "lcs-old.txt";
    p.new_file = work_dir() / "lcs-new.txt";
    write_file(p.old_file, p.old_text);
    write_file(p.new_file, p.new_text);
    return p;
  }();
  return pair;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

void run_gnu_diff(benchmark::State& state, const fs::path& a, const fs::path& b) {
  const std::string sa = a.string(), sb = b.string();
  std::vector<char*> argv = {const_cast<char*>("diff"), const_cast<char*>("-u"),
                             const_cast<char*>(sa.c_str()), const_cast<char*>(sb.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, "/usr/bin/diff", &actions, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("GNU diff could not be started");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Exit status 1 means "the files differ".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) {
      state.SkipWithError("GNU diff failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

void BM_LcsLineOps(benchmark::State& state) {
  const auto& p = lcs_pair();
  const auto a = lines_of(p.old_text);
  const auto b = lines_of(p.new_text);
  for (auto _ : state) benchmark::DoNotOptimize(tv4::agent::tools::edit::line_ops(a, b));
}

void BM_LcsCardDiff(benchmark::State& state) {
  const auto& p = lcs_pair();
  for (auto _ : state) benchmark::DoNotOptimize(tv4::agent::tools::edit::card_diff(p.old_text, p.new_text));
}

void BM_LcsGnuDiff(benchmark::State& state) {
  const auto& p = lcs_pair();
  run_gnu_diff(state, p.old_file, p.new_file);
}

// A settings file just under 256 KiB and the one change proposed on it.
struct Settings {
  fs::path home;
  fs::path old_file, new_file;
  nlohmann::json input;
  tv4::agent::prepare::PathPolicy policy;
  tv4::own_endpoint::ToolEnv env;
};
const Settings& settings() {
  static const Settings s = [] {
    Settings out;
    out.home = work_dir() / "home";
    fs::create_directories(out.home / ".claude");
    std::string text = "{\n  \"model\": \"opus\",\n  \"permissions\": {\n    \"allow\": [\n";
    for (int i = 0; text.size() < 255 * 1024; ++i) {
      text += fmt::format("      \"Bash(npm run task-{} --workspace packages/module-{})\",\n", i, i % 97);
    }
    text += "      \"Read(~/projects/**)\"\n    ]\n  },\n  \"theme\": \"dark\"\n}\n";
    write_file(out.home / ".claude/settings.json", text);
    out.policy.home = out.home.string();
    out.env.home = out.home;
    out.input = {{"path", (out.home / ".claude/settings.json").string()},
                 {"reason", "A lighter theme."},
                 {"changes", {{{"key_path", "theme"}, {"value", "light"}}}}};
    auto edit = tv4::agent::tools::edit::prepare_edit_config(out.input, out.policy, out.env);
    if (!edit) std::abort();
    out.old_file = work_dir() / "settings-old.json";
    out.new_file = work_dir() / "settings-new.json";
    write_file(out.old_file, edit->old_text);
    write_file(out.new_file, edit->new_text);
    return out;
  }();
  return s;
}

void BM_Prepare256KiB(benchmark::State& state) {
  const auto& s = settings();
  for (auto _ : state) {
    auto edit = tv4::agent::tools::edit::prepare_edit_config(s.input, s.policy, s.env);
    if (!edit) {
      state.SkipWithError("the preparation failed");
      break;
    }
    benchmark::DoNotOptimize(edit);
  }
}

void BM_Prepare256KiBGnuDiff(benchmark::State& state) {
  const auto& s = settings();
  run_gnu_diff(state, s.old_file, s.new_file);
}

}  // namespace

BENCHMARK(BM_LcsLineOps)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_LcsCardDiff)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_LcsGnuDiff)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Prepare256KiB)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_Prepare256KiBGnuDiff)->Unit(benchmark::kMillisecond)->Iterations(20);
TV4_BENCH_RATIO("BM_LcsLineOps/iterations:20", "BM_LcsGnuDiff/iterations:20");
TV4_BENCH_RATIO("BM_LcsCardDiff/iterations:20", "BM_LcsGnuDiff/iterations:20");
TV4_BENCH_RATIO("BM_Prepare256KiB/iterations:20", "BM_Prepare256KiBGnuDiff/iterations:20");
