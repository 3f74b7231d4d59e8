#!/usr/bin/env bash
# Merkle tree construction of the Linux corpus beside sha256sum over the same
# files (16 and 2 processes), and the update pass after 1,000 modify events
# beside sha256sum of those files. Usage: bench/merkle_tree_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${1:-build}
corpus=$(linux_corpus)
cmake --build "$build" -j4 --target merkle_tree_bench >/dev/null
list=$(mktemp); some=$(mktemp)
trap 'rm -f "$list" "$some"' EXIT
now() { date +%s.%N; }
ms() { echo "($2-$1)*1000/1" | bc; }
for run in 1 2; do
  /usr/bin/time -f "construct: wall %e s, peak RSS %M KiB" "$build/bench/merkle_tree_bench" construct "$corpus" "$list"
  t0=$(now); xargs -0 -P16 -n 256 sha256sum < "$list" > /dev/null; t1=$(now)
  t2=$(now); xargs -0 -P2 -n 256 sha256sum < "$list" > /dev/null; t3=$(now)
  echo "run $run: sha256sum -P16 $(ms "$t0" "$t1") ms, -P2 $(ms "$t2" "$t3") ms over $(tr -cd '\0' < "$list" | wc -c) files"
done
"$build/bench/merkle_tree_bench" update "$corpus" 1000 "$some"
t0=$(now); xargs -0 sha256sum < "$some" > /dev/null; t1=$(now)
echo "sha256sum of the same 1,000 files: $(ms "$t0" "$t1") ms"
