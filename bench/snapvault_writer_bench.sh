#!/usr/bin/env bash
# Snapshot writer benchmarks beside git, in the same run (warm cache), on the
# Linux corpus:
#  - start-up snapshot of a clone (blobs reused from its git index) against
#    git status --porcelain -uall;
#  - start-up snapshot of a plain copy (every file read) against git add -A
#    into a fresh repository, with our peak RSS;
#  - incremental snapshot of 100 touched files against git commit -a -q of
#    the same change;
#  - full-scan snapshot with no change against git status --porcelain -uall.
# Usage: bench/snapvault_writer_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${1:-build}
corpus=$(linux_corpus)
cmake --build "$build" -j4 --target snapvault_writer_bench >/dev/null
bench="$(pwd)/$build/bench/snapvault_writer_bench"
work=$(mktemp -d /var/tmp/snapvault-writer.XXXXXX)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }
secs() { echo "$2-$1" | bc; }
fresh_store() { rm -rf "$1"; mkdir -p "$1"; git init -q --bare "$1/repo"; }

git clone -q "$corpus" "$work/clone"
sleep 1
git -C "$work/clone" status --porcelain >/dev/null  # refreshes the index: nothing is racy
mkdir "$work/plain"
git -C "$corpus" archive HEAD | tar -x -C "$work/plain"
echo "== $(git -C "$work/clone" ls-files | wc -l) files"

echo "== start-up, blobs reused, vs git status"
for run in 1 2 3; do
  t0=$(now); git -C "$work/clone" --no-optional-locks status --porcelain -uall >/dev/null; t1=$(now)
  echo "run $run: git status seconds=$(secs "$t0" "$t1")"
  fresh_store "$work/store-clone"
  "$bench" startup "$work/clone" "$work/store-clone" | sed "s/^/run $run: ours /"
done

echo "== start-up, every file read, vs git add -A"
for run in 1 2; do
  rm -rf "$work/fresh.git"; git init -q --bare "$work/fresh.git"
  t0=$(now); git --git-dir="$work/fresh.git" --work-tree="$work/plain" add -A; t1=$(now)
  echo "run $run: git add -A seconds=$(secs "$t0" "$t1")"
  fresh_store "$work/store-plain"
  "$bench" startup "$work/plain" "$work/store-plain" | sed "s/^/run $run: ours /"
done
rm -rf "$work/fresh.git" "$work/store-plain"

echo "== full scan with no change vs git status"
for run in 1 2; do
  t0=$(now); git -C "$work/clone" --no-optional-locks status --porcelain -uall >/dev/null; t1=$(now)
  echo "run $run: git status seconds=$(secs "$t0" "$t1")"
  "$bench" full "$work/clone" "$work/store-clone" | sed "s/^/run $run: ours /"
done

echo "== incremental, 100 touched files, vs git commit -a -q"
for run in 1 2; do
  git -C "$work/clone" ls-files | grep '\.c$' | shuf -n 100 --random-source=<(yes $run) > "$work/pending"
  (cd "$work/clone" && while read -r f; do echo "/* run $run */" >> "$f"; done < "$work/pending")
  "$bench" incremental "$work/clone" "$work/store-clone" "$work/pending" | sed "s/^/run $run: ours /"
  t0=$(now); git -C "$work/clone" -c user.name=b -c user.email=b@b commit -a -q -m "run $run"; t1=$(now)
  echo "run $run: git commit -a seconds=$(secs "$t0" "$t1")"
done
