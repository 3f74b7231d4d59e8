#!/usr/bin/env bash
# Review context on the Linux corpus: a shared clone with 2,000 modified and
# 200 untracked files, then bench/review_context.bench.js. Usage:
#   bench/review_context_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${1:-build}
runs=${2:-5}
corpus=$(linux_corpus)
work=$(mktemp -d /var/tmp/review-context-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
git clone -q --shared "$corpus" "$work/linux"
cd "$work/linux"
git ls-files -- '*.c' | awk 'NR % 10 == 0 && ++n <= 2000' | while read -r f; do echo '/* review */' >> "$f"; done
for i in $(seq 1 200); do echo "untracked $i" > "untracked-$i.txt"; done
cd - >/dev/null
DORVIL_BUILD_DIR="$PWD/$build" node --expose-gc bench/review_context.bench.js "$work/linux" "$runs"
