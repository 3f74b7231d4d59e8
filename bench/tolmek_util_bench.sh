#!/usr/bin/env bash
# Blob loader and attribute reader on the Linux corpus, beside raw git in the
# same run. Usage: bench/tolmek_util_bench.sh [BUILD_DIR] [FILES]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${1:-build}
files=${2:-10000}
corpus=$(linux_corpus)
cmake --build "$build" -j4 --target tolmek_util_bench >/dev/null
"$build/bench/tolmek_util_bench" "$corpus" "$files"
