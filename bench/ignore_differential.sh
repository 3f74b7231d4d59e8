#!/usr/bin/env bash
# The ignore-rule differential tests with many more seeds than scripts/test
# runs: generated rules and trees through the serial and parallel walks,
# the untracked listing, single-path exclusion, the Merkle tree's file list
# and the worktree status's untracked files, each against git ls-files.
# Usage: bench/ignore_differential.sh [FIRST_SEED [COUNT [BUILD_DIR]]]
set -euo pipefail
cd "$(dirname "$0")/.."
first=${1:-1000}
count=${2:-2000}
build=${3:-build}
cmake --build "$build" --target ignore_tests merkle_tree_tests git_access_tests >/dev/null
echo "load: $(uptime)"
export DORVIL_IGNORE_DIFF_SEEDS="$first:$count"
status=0
for run in "components/ignore/ignore_tests WalkDifferential.*" \
           "components/merkle_tree/merkle_tree_tests MerkleDifferential.*" \
           "components/git_access/git_access_tests UntrackedDifferential.*"; do
  set -- $run
  start=$(date +%s)
  if "$build/$1" --gtest_filter="$2" --gtest_brief=1; then
    echo "$2: seeds $first..$((first + count - 1)) agree with git ($(( $(date +%s) - start )) s)"
  else
    status=1
  fi
done
exit $status
