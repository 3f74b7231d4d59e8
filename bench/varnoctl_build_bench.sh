#!/usr/bin/env bash
# Index build of the Linux corpus by `varnoctl build` with --memory-limit 256
# and with its default limit, beside the in-process build (varno_build_bench
# build, one thread per processor) and cindex (package codesearch).
# Wall time and peak RSS from /usr/bin/time -v, in one run; then the three
# indexes are checked for equivalence (varno_index_compare).
# Usage: bench/varnoctl_build_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${1:-build}
corpus=$(linux_corpus)
cmake --build "$build" -j8 --target varnoctl varno_build_bench varno_index_compare >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

measure() {  # name, command...
  local name=$1; shift
  /usr/bin/time -v "$@" >"$work/$name.out" 2>"$work/$name.err" || true
  local wall rss
  wall=$(grep 'Elapsed (wall clock)' "$work/$name.err" | awk '{print $NF}')
  rss=$(grep 'Maximum resident set size' "$work/$name.err" | awk '{print $NF}')
  printf '%-22s wall %-9s peak RSS %6d MiB\n' "$name" "$wall" $((rss / 1024))
}

for run in $(seq 1 "${RUNS:-2}"); do
  echo "== run $run"
  rm -rf "$work"/cache-*; mkdir -p "$work/cache-256" "$work/cache-default" "$work/cache-inproc"
  measure "varnoctl -M 256" "$build/varnoctl" build -w "$corpus" -C "$work/cache-256" -M 256
  measure "varnoctl (default)" "$build/varnoctl" build -w "$corpus" -C "$work/cache-default"
  measure "in-process" "$build/bench/varno_build_bench" build "$corpus" "$work/cache-inproc" "$(nproc)"
  measure "cindex" env CSEARCHINDEX="$work/csearchindex" cindex -reset "$corpus"
  rm -f "$work/csearchindex"
  head -c 200 "$work/varnoctl -M 256.out"; echo
done

commit=$(git -C "$corpus" rev-parse HEAD)
for other in 256 default; do
  printf 'in-process against varnoctl %-8s ' "$other:"
  "$build/bench/varno_index_compare" "$work/cache-inproc/$commit" "$work/cache-$other/$commit"
done
