#!/usr/bin/env bash
# Runs the TOML document fuzz target for a bounded time (default 60 s) from the
# TOML corpus; new inputs go to build/fuzz/corpus, never into the sources.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-60}"
bin=build/fuzz/tests/fuzz/tv4_fuzz_toml_document
mkdir -p build/fuzz/corpus/toml_document
"$bin" -max_total_time="$seconds" -max_len=4096 -timeout=10 -artifact_prefix=build/fuzz/ \
  build/fuzz/corpus/toml_document tests/core/config_editor/toml_corpus
