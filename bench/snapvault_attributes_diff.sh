#!/usr/bin/env bash
# The snapshot engine's reading of git attributes against `git check-attr`
# on many more generated cases than the test suite runs (its seeds 1-12
# are the first of these): attribute files at every level, macros,
# overrides, quoted, negated and directory-only patterns, case folding.
# Usage: bench/snapvault_attributes_diff.sh [BUILD_DIR] [SEEDS [FIRST_SEED]]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
seeds=${2:-2000}
first=${3:-1}
cmake --build "$build" -j8 --target snapvault_tests >/dev/null
uptime
time DORVIL_ATTRIBUTE_SEEDS="$first:$seeds" "$build/components/snapvault/snapvault_tests" \
  --gtest_filter=GitConversions.AttributesAgreeWithGitCheckAttr
