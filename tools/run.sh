#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts Tolvane.
# Arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target tolvane
exec build/release/apps/desktop/tolvane "$@"
