#!/usr/bin/env bash
# Snapshot store benchmarks beside git, in the same run:
#  - blob ingest of every file of the Linux corpus (one writer, then four)
#    against git pack-objects at level 1 without deltas over the same blobs;
#  - peak RSS while a 1 GiB file is ingested;
#  - SHA-1 of a 1 GiB file against git hash-object and sha1sum.
# Usage: bench/snapvault_ingest_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${1:-build}
corpus=$(linux_corpus)
cmake --build "$build" -j4 --target snapvault_ingest_bench >/dev/null
bench="$build/bench/snapvault_ingest_bench"
work=$(mktemp -d /var/tmp/snapvault-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
now() { date +%s.%N; }

# One path per distinct blob: a pack holds each object once, as the engine
# writes only blobs that no object source holds yet.
git -C "$corpus" ls-files -s | awk '$1 != "120000" && $1 != "160000" && !seen[$2]++ {print $2 "\t" $4}' \
  > "$work/index"
cut -f2 "$work/index" > "$work/paths"
cut -f1 "$work/index" > "$work/blob-ids"
echo "== ingest: $(wc -l < "$work/paths") files with distinct content"
for run in 1 2; do
  rm -rf "$work/p1" "$work/p4" "$work/git"
  t0=$(now)
  git -C "$corpus" -c pack.compression=1 pack-objects --no-reuse-object --window=0 --threads=1 -q \
    "$work/git" < "$work/blob-ids" >/dev/null
  t1=$(now)
  echo "run $run: git pack-objects seconds=$(echo "$t1-$t0" | bc)"
  "$bench" ingest "$corpus" "$work/paths" "$work/p1" 1 "$work/ids1" | sed "s/^/run $run: /"
  "$bench" ingest "$corpus" "$work/paths" "$work/p4" 4 "$work/ids4" | sed "s/^/run $run: /"
done
paste -d' ' "$work/paths" <(cut -f1 "$work/index") > "$work/expected"
cmp -s "$work/expected" "$work/ids1" && echo "blob ids equal git's" || echo "blob ids DIFFER from git's"
for idx in "$work"/p1/*.idx; do git verify-pack "$idx" >/dev/null || echo "verify-pack failed: $idx"; done

echo "== 1 GiB file"
head -c 1073741824 /dev/urandom > "$work/big"
"$bench" rss "$work/big" "$work/rss"
# git hash-object reads a file above core.bigFileThreshold differently, so
# the SHA-1 is compared on a 64 MiB file too.
head -c 67108864 "$work/big" > "$work/small"
for file in big small; do
  mb=$(stat -c %s "$work/$file" | awk '{print $1/1e6}')
  for run in 1 2; do
    "$bench" sha1 "$work/$file" | sed "s/^/$file run $run: ours /"
    t0=$(now); git hash-object "$work/$file" >/dev/null; t1=$(now)
    t2=$(now); sha1sum "$work/$file" >/dev/null; t3=$(now)
    echo "$file run $run: git hash-object MB/s=$(echo "$mb/($t1-$t0)" | bc)"
    echo "$file run $run: sha1sum MB/s=$(echo "$mb/($t3-$t2)" | bc)"
  done
done
