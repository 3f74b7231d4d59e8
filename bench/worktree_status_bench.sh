#!/usr/bin/env bash
# The worktree status (what a search index reset lists) on the Linux corpus
# with 2,000 untracked files added, beside `git status` in the same run.
# The corpus is hard-linked into bench/out so that the added files stay out
# of the shared copy.
# Usage: bench/worktree_status_bench.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${1:-build}
cmake --build "$build" --target worktree_status_bench >/dev/null
linux=${LINUX_CORPUS:-$(linux_corpus)}
copy=bench/out/status-linux
if [ ! -d "$copy/.git" ]; then
  mkdir -p bench/out
  cp -al "$linux" "$copy"
  git -C "$copy" status -uno >/dev/null  # fresh index stat data for the copy
  for d in $(seq 1 20); do
    mkdir -p "$copy/untracked-$d/sub"
    for f in $(seq 1 100); do echo "$d $f" > "$copy/untracked-$d/sub/f$f.c"; done
  done
fi
echo "load: $(uptime)"
"$build/bench/worktree_status_bench" "$copy" 5
