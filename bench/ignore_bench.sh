#!/usr/bin/env bash
# Ignore-rule benchmarks on the Linux corpus, side by side with rg in the
# same run. Usage: bench/ignore_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${1:-build}
corpus=$(linux_corpus)
cmake --build "$build" -j8 --target ignore_match_bench ignore_walk_bench >/dev/null
paths=$(mktemp)
trap 'rm -f "$paths"' EXIT
git -C "$corpus" ls-files > "$paths"

echo "== built-in list, 1,000,000 paths"
"$build/bench/ignore_match_bench" "$paths" 1000000

echo "== walks (git rules) vs rg"
now() { date +%s.%N; }
for run in 1 2; do
  t0=$(now); (cd "$corpus" && rg --files -j1 | wc -l) >/tmp/ignore_bench_rg1; t1=$(now)
  t2=$(now); (cd "$corpus" && rg --files | wc -l) >/tmp/ignore_bench_rgn; t3=$(now)
  ours=$("$build/bench/ignore_walk_bench" "$corpus" 16)
  echo "run $run: rg -j1 files=$(cat /tmp/ignore_bench_rg1) ms=$(echo "($t1-$t0)*1000" | bc)"
  echo "run $run: rg     files=$(cat /tmp/ignore_bench_rgn) ms=$(echo "($t3-$t2)*1000" | bc)"
  echo "$ours" | sed "s/^/run $run: /"
done

echo "== corpus file sets"
"$build/bench/ignore_walk_bench" "$corpus" --list-git | sort > /tmp/ignore_bench_ours_git
git -C "$corpus" ls-files -co --exclude-standard | sort > /tmp/ignore_bench_git
if cmp -s /tmp/ignore_bench_ours_git /tmp/ignore_bench_git; then
  echo "git rules walk == git ls-files -co --exclude-standard ($(wc -l < /tmp/ignore_bench_git) files)"
else
  echo "git rules walk differs from git ls-files:"; diff /tmp/ignore_bench_ours_git /tmp/ignore_bench_git | head
fi
"$build/bench/ignore_walk_bench" "$corpus" --list-product | sort > /tmp/ignore_bench_product
extra=$(comm -23 /tmp/ignore_bench_product /tmp/ignore_bench_git | wc -l)
echo "product walk: $(wc -l < /tmp/ignore_bench_product) files, not in git's view: $extra"
builtin=$(mktemp)
"$build/bench/ignore_walk_bench" --print-default-list > "$builtin" 2>/dev/null || true
comm -13 /tmp/ignore_bench_product /tmp/ignore_bench_git > /tmp/ignore_bench_left_out
unexplained=0
while IFS= read -r f; do
  size=$(stat -c %s "$corpus/$f")
  [ "$size" -gt 2097152 ] && continue
  git -C "$corpus" -c core.excludesFile="$builtin" check-ignore -q --no-index "$f" && continue
  unexplained=$((unexplained + 1)); echo "unexplained: $f"
done < /tmp/ignore_bench_left_out
echo "left out by the product walk: $(wc -l < /tmp/ignore_bench_left_out), unexplained: $unexplained"
rm -f "$builtin"
