#!/usr/bin/env bash
# Fails when a C++ file of the project does not follow .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
CF=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$CF" ]; then
  echo "clang-format not found; skipping the format check"
  exit 0
fi
mapfile -t files < <(git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp' '*.h' 2>/dev/null || true)
[ ${#files[@]} -eq 0 ] && exit 0
if ! "$CF" --dry-run -Werror "${files[@]}" 2>/tmp/tv4-format.log; then
  head -40 /tmp/tv4-format.log
  echo "format check failed: run 'bash tools/format.sh'"
  exit 1
fi
