#!/usr/bin/env bash
# The usage log scan side by side with ccusage (the native multi-threaded
# release) over one synthetic corpus written by the tests' generator: the
# Claude Code logs and the Codex logs apart, `wc -l` over the same files as the
# floor. Prints, for each, the wall time, the CPU time (user + system) and the
# peak RSS of each program (the median of three runs), the ratios of the scan
# to ccusage, and whether the daily totals agree with the generator's.
# A benchmark: nothing here passes or fails.
#
#   bash bench/usage_scan/run.sh [corpus MB, default 259] [days, default 90]
set -euo pipefail
cd "$(dirname "$0")/../.."
MB="${1:-259}"
DAYS="${2:-90}"
# The latest ccusage whose native package exists for linux-x64 (its later
# releases name optional packages that were never published for it); check
# with `npm view ccusage@VERSION optionalDependencies` and
# `npm view @ccusage/ccusage-linux-x64 versions`.
CCUSAGE=ccusage@20.0.24

BUILD=build/bench
cmake --preset bench >/dev/null
cmake --build "$BUILD" -j4 --target tv4_bench_usage_scan >/dev/null
DRIVER="$BUILD/bench/tv4_bench_usage_scan"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
H="$WORK/home"
mkdir -p "$H"

echo "installing $CCUSAGE into a temporary directory"
npm install --prefix "$WORK/npm" --no-audit --no-fund --silent "$CCUSAGE" >/dev/null
CCUSAGE_BIN="$WORK/npm/node_modules/.bin/ccusage"

echo "writing a corpus of about $MB MB over $DAYS days"
"$DRIVER" generate "$H" "$MB" "$DAYS" >"$WORK/expected.json"
# Each tool's part alone, as hard links (regular files to the scan).
mkdir -p "$WORK/claude-home/.config" "$WORK/codex-home"
cp -al "$H/.claude" "$WORK/claude-home/.claude"
cp -al "$H/.config/claude" "$WORK/claude-home/.config/claude"
cp -al "$H/.codex" "$WORK/codex-home/.codex"
# Warm the page cache so every contender reads from memory.
find "$H" -type f -exec cat {} + >/dev/null

export TZ=UTC LC_ALL=C
unset CLAUDE_CONFIG_DIR CODEX_HOME OPENCLAW_DIR GROK_HOME APPDATA

# One run: "wall user+system peak-KiB" of the command, its output kept in $OUT.
measure() {
  /usr/bin/time -f '%e %U %S %M' -o "$WORK/time" "$@" >"$OUT"
  awk '{ printf "%s %.3f %s\n", $1, $2 + $3, $4 }' "$WORK/time"
}
# The median of three runs, by wall time.
median3() {
  { measure "$@"; measure "$@"; measure "$@"; } | sort -n | sed -n 2p
}

declare -A FIG
run_part() {  # name home: the scan, ccusage and wc -l over that home's files
  local name="$1" home="$2"
  local files=("$home")
  OUT="$WORK/$name-scan.json"
  FIG[$name-scan]=$(median3 "$DRIVER" scan "$home" "$DAYS")
  OUT="$WORK/$name-scan1.json"
  FIG[$name-scan1]=$(median3 "$DRIVER" scan "$home" "$DAYS" 1)
  OUT="$WORK/$name-ccusage.json"
  if [ "$name" = claude ]; then
    FIG[$name-ccusage]=$(median3 env HOME="$home" CLAUDE_CONFIG_DIR="$home/.claude,$home/.config/claude" \
      "$CCUSAGE_BIN" claude daily --json --offline)
  else
    FIG[$name-ccusage]=$(median3 env HOME="$home" CODEX_HOME="$home/.codex" "$CCUSAGE_BIN" codex daily --json --offline)
  fi
  OUT=/dev/null
  FIG[$name-wc]=$(median3 find "${files[@]}" -type f -exec wc -l {} +)
  FIG[$name-bytes]=$(find "$home" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
  FIG[$name-files]=$(find "$home" -type f | wc -l)
}
run_part claude "$WORK/claude-home"
run_part codex "$WORK/codex-home"

for part in claude codex; do
  echo "${FIG[$part-bytes]} ${FIG[$part-files]} ${FIG[$part-scan]} ${FIG[$part-scan1]} ${FIG[$part-ccusage]} ${FIG[$part-wc]}" \
    >"$WORK/$part-figures"
done

node - "$WORK" <<'JS'
const fs = require('fs');
const [work] = process.argv.slice(2);
const read = (f) => JSON.parse(fs.readFileSync(`${work}/${f}`, 'utf8'));
const expected = read('expected.json');
const parts = { claude: ['claude-code', 'Claude Code'], codex: ['codex', 'Codex'] };
for (const [part, [tool, title]] of Object.entries(parts)) {
  const [bytes, files, ...rest] = fs.readFileSync(`${work}/${part}-figures`, 'utf8').trim().split(/\s+/).map(Number);
  const fig = (i) => ({ wall: rest[i * 3], cpu: rest[i * 3 + 1], rss: rest[i * 3 + 2] / 1024 });
  const scan = fig(0), scan1 = fig(1), cc = fig(2), wc = fig(3);
  const mb = bytes / 1e6;
  const row = (name, f) =>
    `  ${name.padEnd(22)} wall ${f.wall.toFixed(2).padStart(6)} s  cpu ${f.cpu.toFixed(2).padStart(6)} s` +
    `  (${((f.cpu * 1000) / mb).toFixed(2)} ms/MB)  peak RSS ${f.rss.toFixed(0).padStart(5)} MB`;
  console.log(`${title} logs: ${mb.toFixed(0)} MB in ${files} files`);
  console.log(row('wc -l', wc));
  console.log(row('scan (report threads)', scan));
  console.log(row('scan (one thread)', scan1));
  console.log(row('ccusage 20', cc));
  console.log(
    `  scan / ccusage: wall ${(scan.wall / cc.wall).toFixed(2)}x, cpu ${(scan.cpu / cc.cpu).toFixed(2)}x,` +
      ` peak RSS ${(scan.rss / cc.rss).toFixed(2)}x; scan / wc -l: wall ${(scan.wall / wc.wall).toFixed(2)}x`,
  );
  // Daily totals against the generator's truth.
  const want = (expected.daily || {})[tool] || {};
  const ours = (read(`${part}-scan.json`).daily || {})[tool] || {};
  let same = 0;
  const differ = [];
  for (const [date, v] of Object.entries(want)) {
    if (JSON.stringify(v) === JSON.stringify(ours[date])) same++;
    else differ.push(`${date}: generator ${JSON.stringify(v)} scan ${JSON.stringify(ours[date])}`);
  }
  console.log(`  scan daily totals equal the generator's on ${same} of ${Object.keys(want).length} days`);
  for (const d of differ.slice(0, 3)) console.log(`    ${d}`);
  try {
    const cc = read(`${part}-ccusage.json`);
    const days = cc.daily || [];
    const sum = (k) => days.reduce((s, d) => s + (Number(d[k]) || 0), 0);
    const truth = Object.values(want).reduce((s, v) => s + v[0] + v[1] + v[2] + v[3], 0);
    const theirs = sum('totalTokens');
    console.log(`  ccusage total tokens ${theirs} against the generator's ${truth}`);
  } catch (e) {
    console.log(`  ccusage output not read: ${e.message}`);
  }
}
JS
