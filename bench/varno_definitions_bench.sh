#!/usr/bin/env bash
# Definition extraction throughput in MB/s per language, with 1 and 16
# workers, on real sources: the Linux kernel (C, and its headers as C++), npm
# packages (JavaScript; TypeScript declarations of the typescript package),
# the Python standard library and whatever else is given.
#
# Usage: bench/varno_definitions_bench.sh [extra DIR...]
#   BUILD_DIR     build directory (default build)
#   LINUX_CORPUS  an unpacked kernel tree (default: made by linux-corpus.sh)
#   MAX_MB        cap per language (default 64)
#   REPEAT        runs per measurement, best kept (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${BUILD_DIR:-build}
cmake --build "$build" --target varno_definitions_bench >/dev/null

linux=${LINUX_CORPUS:-$(linux_corpus)}
npm_dir=bench/out/npm
if [ ! -d "$npm_dir/package" ]; then
  mkdir -p "$npm_dir"
  (cd "$npm_dir" && npm pack typescript@5.4.5 --silent >/dev/null && tar xzf typescript-5.4.5.tgz)
fi
dirs=("$linux" "$npm_dir/package" /usr/lib/node_modules/npm node_modules)
[ -d /usr/lib/python3.11 ] && dirs+=(/usr/lib/python3.11)
exec "$build/bench/varno_definitions_bench" --max-mb "${MAX_MB:-64}" --repeat "${REPEAT:-3}" --workers 1,16 "${dirs[@]}" "$@"
