#!/usr/bin/env bash
# GitClient's commit chain and commit count on a merge-heavy history over the
# Linux corpus (bench/merge_history.sh), beside git in the same run.
# Usage: bench/git_client_merge_chain_bench.sh [BUILD_DIR] [RUNS] [SEED] [STEPS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
repo=$(bench/merge_history.sh "${3:-1}" "${4:-8000}" | tail -1)
export GIT_CONFIG_NOSYSTEM=1
uptime
DORVIL_BUILD_DIR="$PWD/$build" node bench/git_client_merge_chain.bench.js "$repo" "$runs"
