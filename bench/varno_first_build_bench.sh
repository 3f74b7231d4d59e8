#!/usr/bin/env bash
# The first index build of a corpus four ways, side by side in one run:
# in-process through node (GrepClient without varnoctlPath, node counted),
# `varnoctl build` with its default memory limit, `varnoctl build
# --memory-limit 256`, and `cindex` (package codesearch). Prints wall time
# and peak RSS of each from /usr/bin/time -v and the machine's load, then
# checks the three indexes of each corpus equivalent (varno_index_compare).
#
# CORPORA chooses the corpora, built one after the other in each round:
# `linux` (bench/corpus.sh's Linux corpus, the default) and `linux-x3` (the
# same three times over, bench/linux_corpus_x3.sh). With more than one,
# each build's time per file is printed against the first corpus's in the
# same round, and cindex runs on the first corpus only: it is the peer of
# the one-copy builds, the one-copy builds are the peers of the others.
# Each build's processor time (user and system, all threads) is printed
# beside its wall time, and per file beside the wall figure: on a machine
# shared with other work, wall time follows the load of the moment, and
# processor time shows whether the build itself did more work a file.
#
# The in-process build writes its index into the workspace's .git, so it
# runs on a shared clone of each corpus made in the scratch directory.
#
# Usage: bench/varno_first_build_bench.sh
#   BUILD_DIR  build directory (default build)
#   RUNS       rounds of the builds (default 2)
#   CORPORA    corpora to build, in order (default "linux")
#   COMPARE    0: skip the equivalence checks (default 1)
#   WORKSPACE  an existing checkout of the first corpus to use for its
#              in-process build instead of a fresh clone (its .git/dorvil
#              is removed)
#   OUT        scratch directory (default: a temporary one, removed)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${BUILD_DIR:-build}
read -r -a corpora <<<"${CORPORA:-linux}"
cmake --build "$build" -j8 --target varnoctl workspace_native varno_index_compare >/dev/null
if [[ -n ${OUT:-} ]]; then
  work=$OUT
  mkdir -p "$work"
else
  work=$(mktemp -d /var/tmp/varno-first-build.XXXXXX)
  trap 'rm -rf "$work"' EXIT
fi

declare -A repo workspace commit files
for name in "${corpora[@]}"; do
  case $name in
    linux) repo[$name]=$(linux_corpus) ;;
    linux-x3) repo[$name]=$(linux_corpus_x3) ;;
    *) echo "unknown corpus $name (linux, linux-x3)" >&2; exit 2 ;;
  esac
  commit[$name]=$(git -C "${repo[$name]}" rev-parse HEAD)
  files[$name]=$(git -C "${repo[$name]}" ls-tree -r HEAD | wc -l)
  if [[ $name == "${corpora[0]}" && -n ${WORKSPACE:-} ]]; then
    workspace[$name]=$WORKSPACE
  else
    workspace[$name]="$work/workspace-$name"
    [[ -d ${workspace[$name]} ]] || git clone -q --shared "${repo[$name]}" "${workspace[$name]}"
  fi
  mkdir -p "$work/cache-default-$name" "$work/cache-256-$name"
  rm -rf "$work/cache-default-$name/${commit[$name]}" "$work/cache-256-$name/${commit[$name]}"
done
rm -rf "$work/csearchindex"

declare -A seconds cpu
measure() {  # name, command...
  local name=$1; shift
  /usr/bin/time -v "$@" >"$work/$name.out" 2>"$work/$name.err" || { echo "$name failed:"; tail -5 "$work/$name.err"; }
  # varnoctl exits 0 and tells a failed build in its reply.
  if grep -q '"error":' "$work/$name.out" && ! grep -q '"error":null' "$work/$name.out"; then
    echo "$name failed: $(head -c 400 "$work/$name.out")"
  fi
  # The default limit follows the machine's memory and the cache disk's free space.
  grep -h '^Default memory limit' "$work/$name.err" || true
  local wall rss
  wall=$(grep 'Elapsed (wall clock)' "$work/$name.err" | awk '{print $NF}')
  rss=$(grep 'Maximum resident set size' "$work/$name.err" | awk '{print $NF}')
  seconds[$name]=$(awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }' <<<"$wall")
  cpu[$name]=$(awk -F': ' '/User time|System time/ { s += $2 } END { print s }' "$work/$name.err")
  printf '%-30s wall %-9s cpu %7.1f s   peak RSS %6d MiB   load %s\n' "$name" "$wall" "${cpu[$name]}" $((rss / 1024)) \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
}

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
builds=("in-process" "varnoctl default" "varnoctl -M 256")
for run in $(seq 1 "${RUNS:-2}"); do
  echo "== run $run ($(nproc) processors)"
  for name in "${corpora[@]}"; do
    c=${commit[$name]}
    fresh_start "${workspace[$name]}/.git/dorvil"
    measure "in-process $name" env DORVIL_BUILD_DIR="$PWD/$build" node bench/varno_first_build.bench.js "${workspace[$name]}"
    fresh_start "$work/cache-default-$name/$c"
    measure "varnoctl default $name" "$build/varnoctl" build -w "${repo[$name]}" -C "$work/cache-default-$name"
    fresh_start "$work/cache-256-$name/$c"
    measure "varnoctl -M 256 $name" "$build/varnoctl" build -w "${repo[$name]}" -C "$work/cache-256-$name" -M 256
    if [[ $name == "${corpora[0]}" ]]; then
      fresh_start "$work/csearchindex"
      measure "cindex $name" env CSEARCHINDEX="$work/csearchindex" cindex -reset "${repo[$name]}"
    fi
  done
  first=${corpora[0]}
  for name in "${corpora[@]:1}"; do
    for b in "${builds[@]}"; do
      awk -v b="$b" -v n="$name" -v f="$first" -v t="${seconds[$b $name]}" -v nf="${files[$name]}" \
        -v t1="${seconds[$b $first]}" -v nf1="${files[$first]}" -v c="${cpu[$b $name]}" -v c1="${cpu[$b $first]}" 'BEGIN {
          printf "%-30s %6.1f us a file against %6.1f on %s: %.2fx   cpu %6.1f us a file against %6.1f: %.2fx\n",
            b " " n, 1e6 * t / nf, 1e6 * t1 / nf1, f, (t / nf) / (t1 / nf1), 1e6 * c / nf, 1e6 * c1 / nf1,
            (c / nf) / (c1 / nf1) }'
    done
  done
done

if [[ ${COMPARE:-1} != 0 ]]; then
  for name in "${corpora[@]}"; do
    c=${commit[$name]}
    for other in default 256; do
      printf 'in-process against varnoctl %-8s %-9s ' "$other:" "$name:"
      "$build/bench/varno_index_compare" "${workspace[$name]}/.git/dorvil/varno/$c" "$work/cache-$other-$name/$c"
    done
  done
fi
