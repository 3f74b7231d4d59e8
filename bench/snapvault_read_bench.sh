#!/usr/bin/env bash
# Snapshot store reading beside git, in the same run:
#  - merging 50 packs of 2,000 whole objects (geometric_repack) against
#    git repack -a -d -q --window=0 on copies of the same packs (with -k,
#    as no ref reaches the objects);
#  - with --linux: every blob of the Linux corpus read by id through
#    PackReader::lookup against git cat-file --batch on the same ids.
# Usage: bench/snapvault_read_bench.sh [BUILD_DIR] [--linux]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${1:-build}
cmake --build "$build" -j4 --target snapvault_read_bench >/dev/null
bench="$build/bench/snapvault_read_bench"
work=$(mktemp -d /var/tmp/snapvault-read-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }

echo "== repack: 50 packs of 2000 objects"
"$bench" make-packs "$work/source" 50 2000
for run in 1 2; do
  rm -rf "$work/ours" "$work/git"
  cp -r "$work/source" "$work/ours"
  git init -q --bare "$work/git"
  cp "$work"/source/* "$work/git/objects/pack/"
  "$bench" repack "$work/ours" | sed "s/^/run $run: /"
  t0=$(now)
  git -C "$work/git" repack -a -d -k -q --window=0
  t1=$(now)
  echo "run $run: git repack seconds=$(echo "$t1-$t0" | bc)"
done
new_idx=$(ls -t "$work"/ours/*.idx | head -1)
git verify-pack "$new_idx" >/dev/null && echo "merged pack passes git verify-pack"
cmp -s <(git show-index < "$new_idx" | cut -d' ' -f2 | sort) \
  <(for i in "$work"/source/*.idx; do git show-index < "$i"; done | cut -d' ' -f2 | sort -u) \
  && echo "merged ids equal the sources'" || echo "merged ids DIFFER"

if [ "${2:-}" = "--linux" ]; then
  corpus=$(linux_corpus)
  git -C "$corpus" ls-files -s | awk '$1 != "160000" && !seen[$2]++ {print $2}' > "$work/ids"
  echo "== lookup: $(wc -l < "$work/ids") blobs of the Linux corpus"
  for run in 1 2; do
    "$bench" lookup "$corpus/.git/objects/pack" "$work/ids" | sed "s/^/run $run: /"
    t0=$(now)
    git -C "$corpus" cat-file --batch < "$work/ids" > /dev/null
    t1=$(now)
    echo "run $run: git cat-file --batch seconds=$(echo "$t1-$t0" | bc)"
  done
fi
