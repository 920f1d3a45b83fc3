// The format-preserving TOML document on a generated 200 KB config.toml-like
// text: parse + print against a toml++ parse of the same text, and a 20-key
// patch_toml batch (parse, edit, print, re-check), in memory and on a file
// (with the read, the atomic write and its flush).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <toml++/toml.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "config_editor/patch_toml.hpp"
#include "config_editor/toml_document.hpp"
#include "support/ratio.hpp"

namespace {

namespace fs = std::filesystem;
using tv4::config_editor::PatchEntry;

std::string text_200k() {
  std::string s = "# generated configuration\nmodel = \"gpt-5\"\nmodel_provider = \"relay\"  # active\n\n";
  for (int i = 0; s.size() < 200 * 1024; ++i) {
    s += fmt::format(
        "# provider {0}\n[model_providers.p{0}]\nname = \"Provider {0}\"\nbase_url = "
        "\"https://relay{0}.example.test/v1\"\n"
        "env_key = 'P{0}_KEY'\nretries = {0}\ntimeout = {1}.5\nheaders = {{ x-org = \"o{0}\", x-team = \"t\" "
        "}}\n"
        "models = [\n  \"m-{0}-a\",\n  \"m-{0}-b\", # preferred\n]\nenabled = true\n\n",
        i, i % 60);
  }
  return s;
}

const std::string& text() {
  static const std::string t = text_200k();
  return t;
}

void BM_TomlppParse(benchmark::State& state) {
  for (auto _ : state) {
    auto table = ::toml::parse(text());
    benchmark::DoNotOptimize(table);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

void BM_DocumentParsePrint(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    auto doc = tv4::config_editor::toml::Document::parse(text());
    if (!doc) state.SkipWithError(doc.error().message().c_str());
    out.clear();
    doc->print_to(out);
    benchmark::DoNotOptimize(out);
  }
  if (out != text()) state.SkipWithError("round trip changed the text");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}

std::vector<PatchEntry> batch() {
  std::vector<PatchEntry> entries;
  for (int i = 0; i < 20; ++i) {
    switch (i % 4) {
      case 0:
        entries.push_back({fmt::format("model_providers.p{}.base_url", i * 7), "https://new.test/v1"});
        break;
      case 1: entries.push_back({fmt::format("model_providers.p{}.headers.x-new", i * 7), "v"}); break;
      case 2: entries.push_back({fmt::format("profiles.fast{}.model", i), "gpt-5-mini"}); break;
      default: entries.push_back({fmt::format("model_providers.p{}.retries", i * 7), std::nullopt}); break;
    }
  }
  return entries;
}

// The same batch without the file: read, write and flush left out.
void BM_PatchTomlText20Keys(benchmark::State& state) {
  const auto entries = batch();
  for (auto _ : state) {
    auto r = tv4::config_editor::patch_toml_text(text(), entries);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void BM_PatchToml20Keys(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("tv4-toml-bench-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path file = dir / "config.toml";
  const auto entries = batch();
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(file, std::ios::binary) << text();
    state.ResumeTiming();
    auto r = tv4::config_editor::patch_toml(file, entries);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_TomlppParse)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DocumentParsePrint)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PatchTomlText20Keys)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PatchToml20Keys)->Unit(benchmark::kMillisecond)->UseRealTime();
TV4_BENCH_RATIO("BM_DocumentParsePrint/real_time", "BM_TomlppParse/real_time");
TV4_BENCH_RATIO("BM_PatchTomlText20Keys/real_time", "BM_TomlppParse/real_time");
TV4_BENCH_RATIO("BM_PatchToml20Keys/real_time", "BM_TomlppParse/real_time");
