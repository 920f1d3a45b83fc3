#!/usr/bin/env bash
# Rewrites every tracked C++ file with .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
CF=$(command -v clang-format-14 || command -v clang-format)
git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp' '*.h' | xargs -r "$CF" -i
