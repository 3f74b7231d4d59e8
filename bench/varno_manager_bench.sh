#!/usr/bin/env bash
# Index manager benchmarks on the Linux kernel corpus:
#   bootstrap  in-process bootstrap with an empty index cache (a full build);
#   refresh    incremental refresh after 1,000 changed files;
#   events     cost of one file event on the caller's thread.
# The corpus is hard-linked into bench/out so that the index cache and the
# changed files stay out of the shared copy.
#
# Usage: bench/varno_manager_bench.sh
#   BUILD_DIR     build directory (default build)
#   LINUX_CORPUS  an unpacked kernel repository (default: made by linux-corpus.sh)
#   WORKERS       index pool threads (default 8)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${BUILD_DIR:-build}
cmake --build "$build" --target varno_manager_bench >/dev/null

linux=${LINUX_CORPUS:-$(linux_corpus)}
copy=bench/out/manager-linux
if [ ! -d "$copy/.git" ]; then
  mkdir -p bench/out
  cp -al "$linux" "$copy"
fi
rm -rf "$copy/.git/dorvil"
exec "$build/bench/varno_manager_bench" --workers "${WORKERS:-8}" "$copy"
