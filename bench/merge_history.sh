#!/usr/bin/env bash
# Makes (or reuses) a merge-heavy history over the Linux corpus: the corpus
# commit, then STEPS main-line commits of which about half are merges of a
# side branch and a tenth octopus merges, with an octopus-rich stretch
# tagged octopus-stretch (bench/merge_history.py says what the commits do).
# The corpus's objects are copied in and the tip is checked out: the
# repository is one pack with a work tree, as a clone is. Prints the
# repository's path on its last line.
# Usage: bench/merge_history.sh [SEED] [STEPS]   (defaults 1 and 8000)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
seed=${1:-1}
steps=${2:-8000}
corpus=$(linux_corpus)
repo=${MERGE_HISTORY_DIR:-/var/tmp/bench-merge-history}/seed$seed-steps$steps
if git -C "$repo" rev-parse -q --verify refs/tags/octopus-stretch >/dev/null 2>&1 ||
   { [ "$steps" -lt 3000 ] && git -C "$repo" rev-parse -q --verify refs/heads/main >/dev/null 2>&1; }; then
  echo "$repo"; exit 0
fi
rm -rf "$repo"
mkdir -p "$repo"
export GIT_CONFIG_NOSYSTEM=1
git init -q "$repo"
echo "$corpus/.git/objects" >"$repo/.git/objects/info/alternates"
python3 bench/merge_history.py "$corpus" "$seed" "$steps" | git -C "$repo" fast-import --quiet
git -C "$repo" update-ref -d refs/heads/side
git -C "$repo" symbolic-ref HEAD refs/heads/main
git -C "$repo" repack -adq
rm "$repo/.git/objects/info/alternates"
git -C "$repo" checkout -q -f main
echo "$repo"
