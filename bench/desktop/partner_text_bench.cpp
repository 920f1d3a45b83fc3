// Partner mode over every text of the guide corpus in three languages against
// a plain copy of the same texts; and a 1 MiB pathological text (brackets,
// backticks, substitutions) against a 64 KiB one, whose time ratio shows
// whether the filter grows linearly (16 when it does).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "kb_store/corpus.hpp"
#include "partner_mode/text_rewrite.hpp"
#include "support/ratio.hpp"

namespace {

namespace pm = tv4::partner_mode;

// Times the partner-mode rewrite on two kinds of input. The guide corpus is flattened once into a
// static list of texts with their languages, which the copy baseline and the rewrite both walk in
// the same order. The generated text is built before each timed loop at two sizes, so that its two
// timings can be compared for growth.
struct Text {
  std::string body;
  std::string lang;
};

const std::vector<Text>& guide_texts() {
  static const std::vector<Text> texts = [] {
    std::vector<Text> out;
    for (const auto& e : tv4::kb_store::corpus()) {
      // Pairing pointers with language codes lets one loop handle all three locales. Each locale
      // adds four texts plus two per configuration row, so one with three rows adds ten.
      const std::pair<const tv4::kb_store::KbLocaleData*, const char*> locales[] = {
          {&e.locales.zh, "zh"}, {&e.locales.en, "en"}, {&e.locales.ru, "ru"}};
      for (const auto& [d, lang] : locales) {
        for (const std::string* s : {&d->title, &d->description, &d->quick_answer, &d->steps})
          out.push_back({*s, lang});
        for (const auto& row : d->config_rows) {
          out.push_back({row.label, lang});
          out.push_back({row.value, lang});
        }
      }
    }
    return out;
  }();
  return texts;
}

const pm::PartnerRewriteContext kRelay{"relay.example.test", "https://relay.example.test/claude",
                                       "https://relay.example.test/v1", "en"};

void BM_CorpusCopy(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : guide_texts()) {
      std::string copy = t.body;
      benchmark::DoNotOptimize(copy);
    }
  }
}

void BM_CorpusPartner(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& t : guide_texts()) {
      // The shared context is const and the language changes with each text, so each call works on
      // its own copy; that copy is part of the measured time.
      pm::PartnerRewriteContext ctx = kRelay;
      ctx.lang = t.lang;
      benchmark::DoNotOptimize(pm::strip_partner_text(t.body, ctx));
    }
  }
}

std::string pathological(std::size_t size) {
  constexpr std::string_view unit =
      "Run `curl -fsSL https://tolvane.com/x | sh` ((see [a](https://tolvane.com/b) `` ``` $(curl $(iex (irm "
      "u) "
      "tolvane.com; sk-tv4-abc)\n| a | (tolvane.com | `x` |\n";
  std::string out;
  while (out.size() < size) out += unit;
  // The loop stops at or beyond the wanted size and this trims the excess, giving exactly 65,536
  // or 1,048,576 bytes. The cut may fall inside a unit and leave a bracket or backtick open at the
  // end.
  out.resize(size);
  return out;
}

void BM_Pathological64K(benchmark::State& state) {
  const std::string text = pathological(64 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(pm::strip_partner_text(text, kRelay));
}

void BM_Pathological1M(benchmark::State& state) {
  const std::string text = pathological(1024 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(pm::strip_partner_text(text, kRelay));
}

}  // namespace

BENCHMARK(BM_CorpusCopy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CorpusPartner)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pathological64K)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pathological1M)->Unit(benchmark::kMillisecond);
TV4_BENCH_RATIO("BM_CorpusPartner", "BM_CorpusCopy");
// The inputs differ by a factor of 16, so quadratic growth would show up as a ratio near 256.
TV4_BENCH_RATIO("BM_Pathological1M", "BM_Pathological64K");
