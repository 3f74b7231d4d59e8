#!/usr/bin/env bash
# MerkleClient on the Linux corpus through node, beside the tree's own
# construction benchmark in the same run. Usage: bench/merkle_client_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${1:-build}
corpus=$(linux_corpus)
cmake --build "$build" -j4 --target merkle_tree_bench workspace_native >/dev/null
list=$(mktemp)
trap 'rm -f "$list"' EXIT
for run in 1 2; do
  /usr/bin/time -f "construct (C++): wall %e s, peak RSS %M KiB" "$build/bench/merkle_tree_bench" construct "$corpus" "$list"
  DORVIL_BUILD_DIR="$PWD/$build" /usr/bin/time -f "node: wall %e s, peak RSS %M KiB" \
    node bench/merkle_client.bench.js "$corpus" 5
done
