#!/usr/bin/env bash
# Full index build of the Linux corpus on 1, 4 and 16 threads (wall time,
# peak RSS, index size) beside `cindex` of the codesearch package, then the
# overlay update of 1,000 changed files and resets against diff size.
#
# Usage: bench/varno_build_bench.sh
#   BUILD_DIR     build directory (default build)
#   LINUX_CORPUS  the corpus repository (default: made by linux-corpus.sh)
#   THREADS       thread counts of the full build (default "1 4 16")
#   OUT           scratch directory (default bench/out/build)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${BUILD_DIR:-build}
cmake --build "$build" --target varno_build_bench >/dev/null
bin="$build/bench/varno_build_bench"
corpus=${LINUX_CORPUS:-$(linux_corpus)}
out=${OUT:-bench/out/build}
rm -rf "$out"
mkdir -p "$out"

for t in ${THREADS:-1 4 16}; do
  rm -rf "$out/cache"
  "$bin" build "$corpus" "$out/cache" "$t"
done

if command -v cindex >/dev/null; then
  rm -f "$out/csearchindex"
  /usr/bin/time -f '%e %M' -o "$out/cindex.time" env CSEARCHINDEX="$out/csearchindex" cindex "$corpus" >/dev/null 2>&1
  read -r wall rss_kb <"$out/cindex.time"
  printf '{"mode":"cindex","wall_s":%s,"peak_rss_mb":%d,"index_mb":%.1f}\n' \
    "$wall" "$((rss_kb / 1024))" "$(echo "$(stat -c %s "$out/csearchindex") / 1000000" | bc -l)"
fi

# The index of HEAD stays in $out/cache from the last build above.
"$bin" update "$corpus" "$out/cache" 16 1000

# Resets: commits that change 10 .. 5,000 files, made in a shared clone
# without a checkout (the index reads them in bare mode).
clone="$out/clone"
git clone -q --shared --no-checkout "$corpus" "$clone"
git -C "$clone" read-tree HEAD
mapfile -t files < <(git -C "$clone" ls-files '*.c' | awk 'NR % 5 == 0' | head -5000)
commits=()
for n in 10 100 1000 5000; do
  git -C "$clone" read-tree HEAD
  printf '%s\n' "${files[@]:0:n}" | while read -r f; do
    blob=$( (git -C "$clone" cat-file blob "HEAD:$f"; echo "/* changed for the reset benchmark */") |
      git -C "$clone" hash-object -w --stdin)
    printf '100644 %s\t%s\n' "$blob" "$f"
  done | git -C "$clone" update-index --index-info
  tree=$(git -C "$clone" write-tree)
  commits+=("$(git -C "$clone" -c user.name=bench -c user.email=bench@localhost commit-tree "$tree" -p HEAD -m "change $n")")
done
"$bin" reset "$clone" "$out/cache" 16 "${commits[@]}"
