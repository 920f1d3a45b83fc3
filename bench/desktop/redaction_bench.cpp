// Secret redaction over mixed configuration text against a plain copy of it,
// and adversarial inputs at 256 KiB against the same input at 512 KiB: the
// time ratio of each pair shows whether the redactor stays linear (2 when it
// does).
#include <benchmark/benchmark.h>

#include <string>

#include "agent/redact/redact.hpp"
#include "support/ratio.hpp"

namespace {

std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  out.resize(size);
  return out;
}

// Settings files, shell history and logs, with a few secrets among them.
const std::string& mixed_text() {
  static const std::string text = repeat_to(
      "{\n  \"model\": \"claude-sonnet-4\",\n  \"env\": {\"ANTHROPIC_BASE_URL\": "
      "\"https://relay.example.com/v1\",\n"
      "  \"API_TIMEOUT_MS\": \"600000\", \"ANTHROPIC_AUTH_TOKEN\": \"sk-ant-api03-Hn4Jm8Kq2Lw6Zx0Cv3Bn7\"},\n"
      "  \"permissions\": {\"allow\": [\"Bash(npm run test)\", \"Read(~/projects/**)\"]}\n}\n"
      "[model_providers.relay]\nname = \"Relay\"\nbase_url = \"https://relay.example.com/openai\"\n"
      "wire_api = \"responses\"\nmodel_reasoning_effort = \"high\"\n"
      "$ npm install -g @openai/codex@0.42.0 --registry https://registry.npmjs.org/\n"
      "added 12 packages in 3s; 4 packages are looking for funding, run `npm fund` for details\n"
      "2026-12-19T09:12:00Z INFO request id=7f3a2c model=gpt-5 tokens=1532 latency_ms=812 status=200\n"
      "PATH=/usr/local/bin:/usr/bin:/bin:/home/ada/.local/bin LANG=en_US.UTF-8\n",
      4 * 1024 * 1024);
  return text;
}

void BM_MixedCopy(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy = mixed_text();
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mixed_text().size()));
}

void BM_MixedRedact(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tv4::agent::redact::apply_redaction_rules(mixed_text()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mixed_text().size()));
}

std::string adversarial(int kind, std::size_t size) {
  switch (kind) {
    case 0: return repeat_to("4111 1111-2222 3333 ", size);          // digit runs with separators
    case 1: return repeat_to("k=v token=x pass=1 ", size);           // thousands of k=v pairs
    case 2: return repeat_to("QUJDREVGR0hJSktMTU5PUFFSU1RV", size);  // one long base64 word
    default: return repeat_to("abandon ability able word ", size);   // one long line of words
  }
}

void BM_Adversarial(benchmark::State& state) {
  const std::string text =
      adversarial(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(tv4::agent::redact::apply_redaction_rules(text));
}

void BM_OneMiBLine(benchmark::State& state) {
  const std::string text = repeat_to("x", static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(tv4::agent::redact::apply_redaction_rules(text));
}

}  // namespace

BENCHMARK(BM_MixedCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixedRedact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Adversarial)
    ->ArgsProduct({{0, 1, 2, 3}, {256 * 1024, 512 * 1024}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneMiBLine)->Arg(512 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);
TV4_BENCH_RATIO("BM_MixedRedact", "BM_MixedCopy");
TV4_BENCH_RATIO("BM_Adversarial/0/524288", "BM_Adversarial/0/262144");
TV4_BENCH_RATIO("BM_Adversarial/1/524288", "BM_Adversarial/1/262144");
TV4_BENCH_RATIO("BM_Adversarial/2/524288", "BM_Adversarial/2/262144");
TV4_BENCH_RATIO("BM_Adversarial/3/524288", "BM_Adversarial/3/262144");
TV4_BENCH_RATIO("BM_OneMiBLine/1048576", "BM_OneMiBLine/524288");
