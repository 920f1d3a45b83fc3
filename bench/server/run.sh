#!/usr/bin/env bash
# Start-up time, idle memory and shutdown latency of the server process.
#
#   bash bench/server/run.sh [path/to/tolvane] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
BIN=${1:-build/bench/apps/desktop/tolvane}
[ -x "$BIN" ] || { echo "no program at $BIN (cmake --preset bench && cmake --build --preset bench)"; exit 1; }
command -v node >/dev/null || { echo "node is needed (apt-get install nodejs)"; exit 1; }
exec node bench/server/lifecycle.mjs "$(realpath "$BIN")" "${2:-10}"
