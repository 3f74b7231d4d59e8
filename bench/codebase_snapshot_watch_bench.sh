#!/usr/bin/env bash
# The store size walk vs `du -sb --apparent-size`, and the recursive watch
# set-up vs `inotifywait -r -m` reaching "Watches established.", on the
# Linux corpus (../shared/bench/linux-corpus.sh), three runs each, warm cache.
# Usage: bench/codebase_snapshot_watch_bench.sh [BUILD_DIR] [DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${1:-build}
dir=${2:-$(linux_corpus)}
cmake --build "$build" -j4 --target codebase_snapshot_watch_bench >/dev/null
bench="$build/bench/codebase_snapshot_watch_bench"
[ -x "$bench" ] || bench="$build/codebase_snapshot_watch_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
now() { date +%s%N; }

du -sb --apparent-size "$dir" >/dev/null  # warm the cache
echo "regular-file bytes by find: $(find "$dir" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')"
for run in 1 2 3; do
  t0=$(now); ours=$("$bench" size "$dir"); t1=$(now)
  du -sb --apparent-size "$dir" >/dev/null; t2=$(now)
  echo "size run $run: ours $ours process-ms=$(( (t1 - t0) / 1000000 )) | du ms=$(( (t2 - t1) / 1000000 ))"
done

for run in 1 2 3; do
  t0=$(now); ours=$("$bench" watch "$dir"); t1=$(now)
  echo -n "watch run $run: ours $ours process-ms=$(( (t1 - t0) / 1000000 ))"
  t0=$(now)
  inotifywait -r -m -e modify "$dir" >/dev/null 2>"$work/err" &
  pid=$!
  until grep -q "Watches established." "$work/err"; do sleep 0.001; done
  t1=$(now)
  kill "$pid"; wait "$pid" 2>/dev/null || true
  echo " | inotifywait ms=$(( (t1 - t0) / 1000000 ))"
done
