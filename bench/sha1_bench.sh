#!/usr/bin/env bash
# base::Sha1 and OpenSSL's SHA-1 (in sha1_bench) and sha1cdsum over the same
# 256 MiB, with the machine's load. Usage: bench/sha1_bench.sh [build dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
uptime
SHA1_BENCH_FILE="$scratch/input" "$build/bench/sha1_bench"
if command -v sha1cdsum >/dev/null; then
  size=$(stat -c %s "$scratch/input")
  cat "$scratch/input" >/dev/null  # warm the page cache
  best=""
  for _ in 1 2 3; do
    start=$(date +%s%N)
    sha1cdsum "$scratch/input" >/dev/null
    ns=$(( $(date +%s%N) - start ))
    if [ -z "$best" ] || [ "$ns" -lt "$best" ]; then best=$ns; fi
  done
  awk -v b="$size" -v ns="$best" 'BEGIN { printf "sha1cdsum: %.0f MB/s (best of 3)\n", b / 1e6 / (ns / 1e9) }'
fi
uptime
