#!/usr/bin/env bash
# Secondary-index benchmarks beside git, in the same run (warm cache):
#  - open + parallel_diff + join_walkers on the Linux corpus with a copy of
#    its .git/index, against git status --porcelain=v2 --untracked-files=all;
#  - open of a 1M-entry index against git ls-files -s on the same file.
# Usage: bench/snapvault_status_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${1:-build}
corpus=$(linux_corpus)
cmake --build "$build" -j4 --target snapvault_status_bench >/dev/null
bench="$build/bench/snapvault_status_bench"
work=$(mktemp -d /var/tmp/snapvault-status.XXXXXX)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }

git -C "$corpus" --no-optional-locks status --porcelain >/dev/null  # warm the cache
cp "$corpus/.git/index" "$work/secondary-index"
echo "== status of $(git -C "$corpus" ls-files | wc -l) tracked files"
for run in 1 2 3; do
  t0=$(now); git -C "$corpus" --no-optional-locks status --porcelain=v2 --untracked-files=all >/dev/null; t1=$(now)
  echo "run $run: git status seconds=$(echo "$t1-$t0" | bc)"
  "$bench" status "$corpus" "$work/secondary-index" | sed "s/^/run $run: ours /"
done

echo "== open of a 1M-entry index"
blob=$(git hash-object --stdin </dev/null)  # the empty blob; nothing is written
awk -v b="$blob" 'BEGIN { for (i = 0; i < 1000000; i++) printf "100644 %s\td%03d/f%07d\n", b, i % 1000, i }' \
  | GIT_INDEX_FILE="$work/big-index" git -C "$corpus" update-index --index-info
for run in 1 2 3; do
  t0=$(now); GIT_INDEX_FILE="$work/big-index" git -C "$corpus" ls-files -s >/dev/null; t1=$(now)
  echo "run $run: git ls-files -s seconds=$(echo "$t1-$t0" | bc)"
  "$bench" open "$work/big-index" | sed "s/^/run $run: ours /"
done
