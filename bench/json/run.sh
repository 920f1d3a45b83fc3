#!/usr/bin/env bash
# 20 edits on a 2 MB ~/.claude.json-like file: patch_json against jsonc-parser
# (node) and against 21 nlohmann parses. Needs the bench build
# (cmake --preset bench && cmake --build --preset bench) and node with npm.
set -euo pipefail
cd "$(dirname "$0")/../.."
here=bench/json
bin=build/bench/bench/tv4_json_patch_bench
fixture=build/bench/json-fixture
[ -d "$here/node_modules/jsonc-parser" ] || npm install --prefix "$here" --no-audit --no-fund --silent
mkdir -p "$fixture"
TV4_JSON_BENCH_FIXTURE="$fixture" "$bin" --benchmark_format=json --benchmark_out="$fixture/cpp.json" \
  --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
node "$here/jsonc_parser_bench.js" "$fixture" > "$fixture/node.json"
node -e '
const fs = require("fs");
const cpp = JSON.parse(fs.readFileSync(process.argv[1] + "/cpp.json", "utf8")).benchmarks;
const med = (n) => cpp.find((b) => b.run_name === n && b.aggregate_name === "median").real_time;
const node = JSON.parse(fs.readFileSync(process.argv[1] + "/node.json", "utf8"));
const ours = med("BM_PatchJson20/real_time"), floor = med("BM_NlohmannParse21/real_time");
console.log(`\n${node.bytes} bytes, 20 edits (medians):`);
console.log(`  patch_json            ${ours.toFixed(1)} ms`);
console.log(`  jsonc-parser (node)   ${node.median_ms.toFixed(1)} ms`);
console.log(`  21 nlohmann parses    ${floor.toFixed(1)} ms`);
console.log(`  patch_json / jsonc-parser = ${(ours / node.median_ms).toFixed(2)}`);
console.log(`  patch_json / nlohmann x21 = ${(ours / floor).toFixed(2)}`);
' "$fixture"
