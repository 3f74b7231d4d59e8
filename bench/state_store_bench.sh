#!/usr/bin/env bash
# The commit queue of state.db drained by our statements vs the same
# statements in one sqlite3 transaction (the select fused into the update as
# a subquery, since the sqlite3 program cannot carry a result over).
# Usage: bench/state_store_bench.sh [BUILD_DIR] [COUNT]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${2:-65536}
cmake --build "$build" -j4 --target state_store_bench >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
bench="$build/bench/state_store_bench"
[ -x "$bench" ] || bench="$build/state_store_bench"

uuid="X'0102030405060708090a0b0c0d0e0f10'"
{
  echo "BEGIN IMMEDIATE;"
  statement="UPDATE h_commit
                SET batch_id = 1, is_tip = 0
                WHERE codebase_uuid = $uuid AND oid = (SELECT oid
                FROM h_commit
                WHERE codebase_uuid = $uuid
                    AND done = 0
                    AND batch_id IS NULL
                    AND (retry_after IS NULL OR retry_after < $(date +%s)000)
                ORDER BY is_tip DESC, id DESC
                LIMIT 1);"
  for ((i = 0; i < count; i++)); do echo "$statement"; done
  echo "COMMIT;"
} > "$work/peer.sql"

for run in 1 2 3; do
  rm -rf "$work/ours" "$work/peer"
  "$bench" prepare "$work/ours" "$count"
  mkdir -p "$work/peer/state"
  cp "$work/ours/state/state.db" "$work/peer/state/state.db"
  ours=$("$bench" drain "$work/ours")
  t0=$(date +%s.%N)
  sqlite3 "$work/peer/state/state.db" < "$work/peer.sql"
  t1=$(date +%s.%N)
  assigned=$(sqlite3 "$work/peer/state/state.db" "SELECT count(*) FROM h_commit WHERE batch_id = 1;")
  echo "run $run: ours $ours | sqlite3 assigned=$assigned ms=$(echo "($t1-$t0)*1000" | bc)"
done
