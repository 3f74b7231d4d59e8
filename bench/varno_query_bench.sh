#!/usr/bin/env bash
# Index query latency on the Linux corpus, side by side with rg: p50/p95,
# candidates verified and precision per query. The index of the corpus is
# built on the first run (by the index builder) and kept in OUT_DIR.
# Usage: bench/varno_query_bench.sh [--only SUBSTRING]
#   BUILD_DIR     build directory (default build)
#   LINUX_CORPUS  a kernel tree (default: made by linux-corpus.sh)
#   OUT_DIR       index cache (default bench/out/varno_query)
#   REPEAT        runs per query (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${BUILD_DIR:-build}
cmake --build "$build" --target varno_query_bench >/dev/null
linux=${LINUX_CORPUS:-$(linux_corpus)}
out=${OUT_DIR:-bench/out/varno_query}
mkdir -p "$out"
exec "$build/bench/varno_query_bench" "$linux" "$out" --repeat "${REPEAT:-5}" "$@"
