#!/usr/bin/env bash
# The first index build of the Linux corpus four ways, side by side in one
# run: in-process through node (GrepClient without varnoctlPath, node
# counted), `varnoctl build` with its default memory limit, `varnoctl build
# --memory-limit 256`, and `cindex` (package codesearch). Prints wall time
# and peak RSS of each from /usr/bin/time -v and the machine's load, then
# checks the three indexes equivalent (varno_index_compare).
#
# The in-process build writes its index into the workspace's .git, so it
# runs on a shared clone of the corpus made in the scratch directory.
#
# Usage: bench/varno_first_build_bench.sh
#   BUILD_DIR  build directory (default build)
#   RUNS       rounds of the four builds (default 2)
#   WORKSPACE  an existing checkout of the corpus to use for the in-process
#              build instead of a fresh clone (its .git/dorvil is removed)
#   OUT        scratch directory (default: a temporary one, removed)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
shared="$(cd "$(dirname "$0")/.." && pwd)/../shared"
corpus=$("$shared/bench/linux-corpus.sh" | tail -1)
cmake --build "$build" -j8 --target varnoctl workspace_native varno_index_compare >/dev/null
if [[ -n ${OUT:-} ]]; then
  work=$OUT
  mkdir -p "$work"
else
  work=$(mktemp -d /var/tmp/varno-first-build.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi

workspace=${WORKSPACE:-}
if [[ -z $workspace ]]; then
  workspace="$work/workspace"
  git clone -q --shared "$corpus" "$workspace"
fi

measure() {  # name, command...
  local name=$1; shift
  /usr/bin/time -v "$@" >"$work/$name.out" 2>"$work/$name.err" || { echo "$name failed:"; tail -5 "$work/$name.err"; }
  local wall rss
  wall=$(grep 'Elapsed (wall clock)' "$work/$name.err" | awk '{print $NF}')
  rss=$(grep 'Maximum resident set size' "$work/$name.err" | awk '{print $NF}')
  printf '%-20s wall %-9s peak RSS %6d MiB   load %s\n' "$name" "$wall" $((rss / 1024)) \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
}

commit=$(git -C "$corpus" rev-parse HEAD)
inproc="$workspace/.git/dorvil/varno/$commit"
# Builds run on like terms: each starts right after its own output of the
# round before is deleted, with nothing left to write back. On a virtual
# machine that hands freed memory back to its host, memory taken afresh
# costs many times what reused memory does; deleting every output at the
# start of a round would give the first build reused memory and the others
# fresh memory.
fresh_start() {  # directories to delete
  rm -rf "$@"
  sync
}
rm -rf "$work"/cache-* "$work/csearchindex"
mkdir -p "$work/cache-default" "$work/cache-256"
for run in $(seq 1 "${RUNS:-2}"); do
  echo "== run $run ($(nproc) processors)"
  fresh_start "$workspace/.git/dorvil"
  measure in-process env DORVIL_BUILD_DIR="$PWD/$build" node bench/varno_first_build.bench.js "$workspace"
  fresh_start "$work/cache-default/$commit"
  measure "varnoctl default" "$build/varnoctl" build -w "$corpus" -C "$work/cache-default"
  fresh_start "$work/cache-256/$commit"
  measure "varnoctl -M 256" "$build/varnoctl" build -w "$corpus" -C "$work/cache-256" -M 256
  fresh_start "$work/csearchindex"
  measure cindex env CSEARCHINDEX="$work/csearchindex" cindex -reset "$corpus"
done

for other in default 256; do
  printf 'in-process against varnoctl %-8s ' "$other:"
  "$build/bench/varno_index_compare" "$inproc" "$work/cache-$other/$commit"
done
