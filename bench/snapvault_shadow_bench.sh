#!/usr/bin/env bash
# The shadow repository beside git on the Linux corpus, in the same run:
#  - ShadowRepo::has_object over every object id of the corpus (all present),
#    then over the same ids reversed (all absent), against
#    git cat-file --batch-check on the same lists;
#  - the upload pack of every blob of the corpus's commit (taken from the
#    corpus's packs, a part of them deltas) against
#    git pack-objects --window=0 --threads=1 over the same ids.
# Usage: bench/snapvault_shadow_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${1:-build}
cmake --build "$build" -j4 --target snapvault_shadow_bench >/dev/null
bench="$build/bench/snapvault_shadow_bench"
corpus=$(linux_corpus)
work=$(mktemp -d /var/tmp/snapvault-shadow-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }
git init -q --bare "$work/store"
git -C "$corpus" cat-file --batch-all-objects --batch-check='%(objectname)' > "$work/present"
rev "$work/present" > "$work/absent"
git -C "$corpus" ls-tree -r HEAD | awk '{print $3}' > "$work/blobs"
echo "objects=$(wc -l < "$work/present") blobs=$(wc -l < "$work/blobs")"
echo "deltas in the corpus packs: $(cd "$corpus" && git verify-pack -v .git/objects/pack/*.idx | awk 'NF==7' | wc -l)"
for run in 1 2; do
  for list in present absent; do
    "$bench" has-object "$work/store" "$corpus/.git/objects" "$work/$list" | sed "s/^/run $run $list: /"
    t0=$(now)
    git -C "$corpus" cat-file --batch-check < "$work/$list" > /dev/null
    t1=$(now)
    echo "run $run $list: git cat-file --batch-check seconds=$(echo "$t1-$t0" | bc)"
  done
  rm -rf "$work/out" "$work/git-out"
  "$bench" upload "$work/store" "$corpus/.git/objects" "$work/blobs" "$work/out" | sed "s/^/run $run: /"
  mkdir -p "$work/git-out"
  t0=$(now)
  git -C "$corpus" pack-objects --window=0 --threads=1 -q "$work/git-out/pack" < "$work/blobs" > /dev/null
  t1=$(now)
  echo "run $run: git pack-objects seconds=$(echo "$t1-$t0" | bc) bytes=$(cat "$work"/git-out/*.pack | wc -c)"
done
