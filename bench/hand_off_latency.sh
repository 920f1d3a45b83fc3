#!/usr/bin/env bash
# Hand-off latency: the time from a second start of the program to its exit
# while a server of the same data directory runs (lock test, health probe, wake
# request). A start of /bin/true is measured the same way as the floor.
#
#   bash bench/hand_off_latency.sh [path/to/tolvane] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build/bench/apps/desktop/tolvane}
RUNS=${2:-200}
[ -x "$BIN" ] || { echo "no program at $BIN (cmake --preset bench && cmake --build --preset bench)"; exit 1; }

T=$(mktemp -d)
cleanup() {
  if [ -s "$T/data/tolvane.lock" ]; then kill "$(cat "$T/data/tolvane.lock")" 2>/dev/null || true; fi
  sleep 0.2
  rm -rf "$T"
}
trap cleanup EXIT

# Loopback only; port 0 lets the server take any free port and publish it in ui.port.
export TV4_NO_BROWSER=1 TV4_UI_PORT=0 HOME="$T/home"
"$BIN" --data-dir="$T/data"
for _ in $(seq 200); do [ -s "$T/data/ui.port" ] && break; sleep 0.025; done
[ -s "$T/data/ui.port" ] || { echo "the server did not start"; exit 1; }

# Prints microseconds per run, one a line.
measure() {
  for _ in $(seq "$RUNS"); do
    local s e
    s=$(date +%s%N)
    "$@"
    e=$(date +%s%N)
    echo $(((e - s) / 1000))
  done
}

summary() {
  sort -n | awk -v name="$1" '{ v[NR] = $1; sum += $1 }
    END { printf "%-12s runs=%d min=%.2fms median=%.2fms p90=%.2fms max=%.2fms mean=%.2fms\n",
          name, NR, v[1] / 1000, v[int((NR + 1) / 2)] / 1000, v[int(NR * 0.9)] / 1000, v[NR] / 1000, sum / NR / 1000 }'
}

measure /bin/true | summary "process"
measure "$BIN" --data-dir="$T/data" | summary "hand-off"
