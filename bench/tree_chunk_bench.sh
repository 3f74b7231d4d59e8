#!/usr/bin/env bash
# Chunking time against tree-sitter parsing alone, and peak memory, on
#  - a 1 MB TypeScript file (lib.dom.d.ts of the typescript npm package),
#  - the C files of one Linux subsystem (fs/ext4 by default).
#
# Usage: bench/tree_chunk_bench.sh
#   BUILD_DIR     build directory (default build)
#   LINUX_CORPUS  an unpacked kernel tree (default: made by linux-corpus.sh)
#   SUBSYSTEM     kernel directory whose *.c files are chunked (default fs/ext4)
#   REPEAT        runs per measurement, best kept (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${BUILD_DIR:-build}
cmake --build "$build" --target tree_chunk_bench >/dev/null
bin="$build/bench/tree_chunk_bench"
repeat=${REPEAT:-5}

npm_dir=bench/out/npm
if [ ! -f "$npm_dir/package/lib/lib.dom.d.ts" ]; then
  mkdir -p "$npm_dir"
  (cd "$npm_dir" && npm pack typescript@5.4.5 --silent >/dev/null && tar xzf typescript-5.4.5.tgz)
fi
"$bin" --repeat "$repeat" ts "$npm_dir/package/lib/lib.dom.d.ts"

linux=${LINUX_CORPUS:-$(linux_corpus)}
mapfile -t c_files < <(find "$linux/${SUBSYSTEM:-fs/ext4}" -name '*.c' | sort)
"$bin" --repeat "$repeat" c "${c_files[@]}"
