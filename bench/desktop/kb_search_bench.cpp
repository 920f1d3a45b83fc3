// Knowledge-base search on the built-in corpus and on a synthetic ~2 MB one,
// per-query p50/p99 as counters, against a plain lower-cased substring scan
// over the same texts; corpus parsing against a bare JSON parse.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kb_data.hpp"
#include "kb_store/corpus.hpp"
#include "kb_store/search.hpp"
#include "support/ratio.hpp"
#include "text/text.hpp"

namespace {

using tv4::kb_store::KbCorpusEntry;

// Times knowledge-base search and corpus parsing, each next to a simpler baseline over the same
// input. The query list and the enlarged corpus are function-local statics, built on first use and
// then shared, so a benchmark that touches them before its loop keeps that work out of the
// figures. The search and scan benchmarks hand a callable to one timing routine, which cycles
// through the queries, records wall and CPU time per call and publishes percentiles as counters.
// The ratio lines at the end pair each measured benchmark with its baseline by registered name.
const std::vector<std::pair<std::string, std::string>>& queries() {
  static const std::vector<std::pair<std::string, std::string>> q = [] {
    std::vector<std::pair<std::string, std::string>> out;
    const char* en[] = {"cherry studio",     "zed editor",          "claude code install",
                        "codex config.toml", "mcp server",          "hooks",
                        "base url 404",      "docker network host", "cost",
                        "plan mode",         "wsl ubuntu",          "vscode",
                        "openai compatible", "subagents",           "permissions",
                        "gemini cli",        "401 error",           "context window"};
    const char* zh[] = {"配置 Claude Code", "安装",     "中转站", "本地令牌", "模型", "错误",
                        "快速开始",         "上下文",   "钩子",   "计划模式", "截图", "翻译",
                        "国产模型",         "提交信息", "沙箱",   "工作流"};
    const char* ru[] = {"установка codex", "настройка", "ошибка 404", "контекст", "модель", "релей",
                        "токен",           "шлюз",      "песочница",  "ключ",     "тесты",  "docker",
                        "перевод",         "агент",     "плагины",    "claude"};
    for (auto s : en) out.emplace_back(s, "en");
    for (auto s : zh) out.emplace_back(s, "zh");
    for (auto s : ru) out.emplace_back(s, "ru");
    return out;
  }();
  return q;
}

// The result of find is dereferenced unchecked, so the embedded data must contain this entry. The
// view owns nothing and stays valid only as long as that data does.
std::string_view corpus_text() { return tv4::embedded::kb_data().find("kb/corpus.json")->data; }

const std::vector<KbCorpusEntry>& synthetic() {
  // Copies of the real guides under new slugs until the JSON would be ~2 MB.
  static const std::vector<KbCorpusEntry> big = [] {
    std::vector<KbCorpusEntry> out;
    const auto real = tv4::kb_store::corpus();
    // The division rounds down and the <= in the loop below adds one copy to make up for it: a
    // 300,000-byte corpus gives 2,097,152 / 300,000 = 6, and c runs from 0 to 6, seven copies or
    // 2,100,000 bytes. The inner max keeps an empty corpus from dividing by zero.
    const std::size_t copies =
        std::max<std::size_t>(1, (2u << 20) / std::max<std::size_t>(1, corpus_text().size()));
    for (std::size_t c = 0; c <= copies; ++c)
      for (auto e : real) {
        // The copy number keeps slugs and document ids distinct between copies; e is a copy, so
        // the real corpus is untouched.
        e.slug += "-" + std::to_string(c);
        e.doc_id += "-" + std::to_string(c);
        out.push_back(std::move(e));
      }
    return out;
  }();
  return big;
}

std::string synthetic_text() {
  std::string real(corpus_text());
  // Takes what lies between the first '[' and the last ']', so "[{a},{b}]" yields "{a},{b}" and
  // copies can be joined with commas into one larger array. It must not be empty, because the loop
  // below ends only when the text has grown. Ids repeat here, unlike in synthetic().
  auto inner = real.substr(real.find('[') + 1, real.rfind(']') - real.find('[') - 1);
  std::string out = "[";
  while (out.size() < (2u << 20)) out += (out.size() > 1 ? "," : "") + inner;
  return out + "]";
}

// Every compared text of a guide, lower-cased per query as the search does.
bool plain_scan(const KbCorpusEntry& e, const tv4::kb_store::KbLocaleData& d, const std::string& q) {
  // Stops at the first text that contains q. Only the texts are lower-cased here, so the caller
  // must pass q already lowered. The Chinese and English titles are compared whatever the query
  // language is.
  for (const std::string* t : {&d.title, &e.locales.zh.title, &e.locales.en.title, &d.quick_answer,
                               &d.description, &d.steps, &e.target_app, &e.slug})
    if (tv4::text::ascii_lower(*t).find(q) != std::string::npos) return true;
  return false;
}

// Turns seconds and nanoseconds into microseconds: 1 s and 500,000 ns become 1,000,500. The clock
// belongs to the calling thread, so only differences taken on one thread mean anything.
double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Wall-clock and thread-CPU percentiles per query: on a shared machine the
// wall figures carry other processes' load, the CPU ones do not.
template <class Run>
void timed(benchmark::State& state, Run run) {
  std::vector<double> wall, cpu;
  const auto& qs = queries();
  std::size_t i = 0;
  for (auto _ : state) {
    // Wraps around the 50 queries, so the mix is even when the iteration count is a multiple of
    // 50.
    const auto& [q, lang] = qs[i++ % qs.size()];
    auto t0 = std::chrono::steady_clock::now();
    // The CPU interval lies inside the wall interval, so the wall figure also includes the CPU
    // clock reads and the push into cpu.
    double c0 = thread_cpu_us();
    run(q, lang);
    cpu.push_back(thread_cpu_us() - c0);
    wall.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  auto pct = [](std::vector<double>& v, std::size_t p) {
    // Sorting in place is fine because the order of the samples is not used again. With 5000
    // samples p50 reads index 2500 and p99 index 4950. At least one sample is needed, as size() -
    // 1 wraps around on an empty vector.
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * p / 100)];
  };
  state.counters["p50_us"] = pct(wall, 50);
  state.counters["p99_us"] = pct(wall, 99);
  state.counters["p50_cpu_us"] = pct(cpu, 50);
  state.counters["p99_cpu_us"] = pct(cpu, 99);
}

void BM_SearchReal(benchmark::State& state) {
  // The result is dropped; the call only moves any first-use work of corpus() ahead of the timed
  // loop.
  tv4::kb_store::corpus();
  timed(state, [](const std::string& q, const std::string& lang) {
    benchmark::DoNotOptimize(tv4::kb_store::search_local(q, lang, std::nullopt, 24));
  });
}

void BM_PlainScanReal(benchmark::State& state) {
  const auto entries = tv4::kb_store::corpus();
  timed(state, [&](const std::string& q, const std::string& lang) {
    // Lowering the query happens inside the timed call, so the baseline pays for it on each query.
    // The scan then visits every entry without ranking or a result limit, and the count keeps the
    // compiler from discarding the work.
    auto lowered = tv4::text::ascii_lower(q);
    std::size_t n = 0;
    for (const auto& e : entries) n += plain_scan(e, tv4::kb_store::localized_text(e, lang), lowered);
    benchmark::DoNotOptimize(n);
  });
}

void BM_SearchSynthetic(benchmark::State& state) {
  // Taking the reference here builds the large corpus before timing starts.
  const auto& entries = synthetic();
  timed(state, [&](const std::string& q, const std::string& lang) {
    benchmark::DoNotOptimize(tv4::kb_store::search_in(entries, q, lang, std::nullopt, 24));
  });
}

void BM_PlainScanSynthetic(benchmark::State& state) {
  const auto& entries = synthetic();
  timed(state, [&](const std::string& q, const std::string& lang) {
    auto lowered = tv4::text::ascii_lower(q);
    std::size_t n = 0;
    for (const auto& e : entries) n += plain_scan(e, tv4::kb_store::localized_text(e, lang), lowered);
    benchmark::DoNotOptimize(n);
  });
}

void BM_ParseCorpus(benchmark::State& state, bool big) {
  const std::string text = big ? synthetic_text() : std::string(corpus_text());
  for (auto _ : state) benchmark::DoNotOptimize(tv4::kb_store::parse_corpus(text));
  // Iterations times text size gives the total bytes, from which the library reports throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_BareJsonParse(benchmark::State& state, bool big) {
  const std::string text = big ? synthetic_text() : std::string(corpus_text());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// A fixed count becomes part of the registered name, so the ratio lines below must carry the same
// "/iterations:" suffix. 5000 iterations run each of the 50 queries 100 times, and 1000 run each
// 20 times.
BENCHMARK(BM_SearchReal)->Iterations(5000);
BENCHMARK(BM_PlainScanReal)->Iterations(5000);
BENCHMARK(BM_SearchSynthetic)->Iterations(1000);
BENCHMARK(BM_PlainScanSynthetic)->Iterations(1000);
// The capture label is appended to the name, giving "BM_ParseCorpus/real", and the last argument
// is passed as big.
BENCHMARK_CAPTURE(BM_ParseCorpus, real, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareJsonParse, real, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseCorpus, synthetic_2mb, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareJsonParse, synthetic_2mb, true)->Unit(benchmark::kMillisecond);
TV4_BENCH_RATIO("BM_SearchReal/iterations:5000", "BM_PlainScanReal/iterations:5000");
TV4_BENCH_RATIO("BM_SearchSynthetic/iterations:1000", "BM_PlainScanSynthetic/iterations:1000");
TV4_BENCH_RATIO("BM_ParseCorpus/real", "BM_BareJsonParse/real");
TV4_BENCH_RATIO("BM_ParseCorpus/synthetic_2mb", "BM_BareJsonParse/synthetic_2mb");

}  // namespace
