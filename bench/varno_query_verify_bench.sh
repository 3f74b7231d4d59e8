#!/usr/bin/env bash
# Candidate verification latency on the Linux corpus, side by side with rg.
# Usage: bench/varno_query_verify_bench.sh
#   BUILD_DIR     build directory (default build)
#   LINUX_CORPUS  a kernel tree (default: made by linux-corpus.sh)
#   REPEAT        runs per query (default 5)
#   INDEX_CACHE   an index cache holding the index of the corpus's HEAD (built
#                 with `varno_build_bench build`): runs whole queries instead
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${BUILD_DIR:-build}
cmake --build "$build" --target varno_query_verify_bench >/dev/null
linux=${LINUX_CORPUS:-$(linux_corpus)}
args=("$linux" --repeat "${REPEAT:-5}")
[ -n "${INDEX_CACHE:-}" ] && args+=(--index "$INDEX_CACHE")
exec "$build/bench/varno_query_verify_bench" "${args[@]}"
