#!/usr/bin/env bash
# Snapshotter worker benchmarks beside git, in the same run (warm cache), on
# copies of the Linux corpus:
#  - on a plain copy (no git directory, so every file is read): cold start-up
#    of a first codebase vs adopted start-up of a second one on the same copy
#    (goal: adopted <= 0.2x cold);
#  - one scan-lane pass vs git status --porcelain -uall (goal <= 1.5x);
#  - command-to-reply of a one-file snapshot vs git add + commit -q of
#    the same edit (goal <= 1x).
# Usage: bench/snapvault_worker_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${1:-build}
corpus=$(linux_corpus)
cmake --build "$build" -j4 --target snapvault_worker_bench >/dev/null
bench="$(pwd)/$build/bench/snapvault_worker_bench"
work=$(mktemp -d /var/tmp/snapvault-worker.XXXXXX)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }

git clone -q --no-hardlinks "$corpus" "$work/copy"
git -C "$work/copy" config user.name bench && git -C "$work/copy" config user.email bench@example.com
git -C "$work/copy" status --porcelain >/dev/null  # warm the cache
file=$(git -C "$work/copy" ls-files '*.c' | sed -n 1p)

mkdir "$work/plain"
git -C "$work/copy" archive HEAD | tar -x -C "$work/plain"
echo "== start-up on a plain copy of $(git -C "$work/copy" ls-files | wc -l) files"
"$bench" startup "$work/plain-snapshots" "$work/plain" first | sed "s/^/cold: /"
for run in 1 2 3; do
  "$bench" startup "$work/plain-snapshots" "$work/plain" "adopted-$run" | sed "s/^/run $run: adopted: /"
done
rm -rf "$work/plain" "$work/plain-snapshots"
"$bench" startup "$work/snapshots" "$work/copy" first >/dev/null

echo "== one scan pass"
for run in 1 2 3; do
  t0=$(now); git -C "$work/copy" --no-optional-locks status --porcelain -uall >/dev/null; t1=$(now)
  echo "run $run: git status seconds=$(echo "$t1-$t0" | bc)"
  "$bench" scan "$work/snapshots" "$work/copy" first | sed "s/^/run $run: ours /"
done

echo "== one-file snapshot"
for run in 1 2 3; do
  echo "// edited" >>"$work/copy/$file"
  t0=$(now); git -C "$work/copy" add "$file" && git -C "$work/copy" commit -q -m edit; t1=$(now)
  echo "run $run: git add + commit seconds=$(echo "$t1-$t0" | bc)"
  "$bench" commit "$work/snapshots" "$work/copy" first "$file" | sed "s/^/run $run: ours /"
done
