#!/usr/bin/env bash
# A history uploaded through session cycles to a loopback Connect server
# (components/history_session/tests/peers/history_server.mjs), beside the
# compute step alone on the same objects. Prints both JSON lines and the
# compute ratio; the upload's share is wall time minus compute.
# Peers, in the same run: `git pack-objects --window=0 --no-reuse-delta
# --stdout` over the same commits (packing throughput, pack bytes per second
# of each, and the whole upload's time against git's), and the chunk size
# (each cycle's resident memory above the RSS before it, mapped files
# included; the RSS between cycles after the first and the last).
# HISTORY: "linux" (the Linux corpus, one commit), "small" (20,000 one-file
# commits, bench/small_commits.sh), "merges" (a merge-heavy history over the
# corpus, bench/merge_history.sh), or a repository's path.
# Usage: bench/history_session_bench.sh [BUILD_DIR] [CHUNK_BYTES] [HISTORY]
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
build=${1:-build}
chunk=${2:-4194304}
history=${3:-linux}
cmake --build "$build" -j4 --target history_session_bench >/dev/null
case $history in
  linux) repo=$(linux_corpus) ;;
  small) repo=$(bench/small_commits.sh | tail -1) ;;
  merges) repo=$(bench/merge_history.sh | tail -1) ;;
  *) repo=$history ;;
esac
echo "history: $repo; load: $(uptime | sed 's/.*load average: //')"
work=$(mktemp -d "$PWD/$build/history-bench.XXXXXX")  # inside the repository: node finds its packages
server_pid=
cleanup() {
  exec 4>&-
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
protoc --plugin=protoc-gen-es=node_modules/.bin/protoc-gen-es --es_out="$work" --es_opt=target=js \
  --proto_path=components/codebase_snapshot_rpc/tests/peers snapshot_service.proto
echo '{"type": "module"}' > "$work/package.json"
mkfifo "$work/server.in" "$work/server.out"
node components/history_session/tests/peers/history_server.mjs "$work/snapshot_service_pb.js" \
  "$work/packs" --chunk-size "$chunk" < "$work/server.in" > "$work/server.out" &
server_pid=$!
exec 4> "$work/server.in"  # the server lives while this stays open
exec 3< "$work/server.out"
read -r first <&3
port=$(echo "$first" | sed 's/.*"port":\([0-9]*\).*/\1/')
cat <&3 > /dev/null &

bench="$build/bench/history_session_bench"
[ -x "$bench" ] || bench="$build/history_session_bench"
compute=$("$bench" compute "$repo" "$work/compute")
echo "$compute"
git_start=$(date +%s%N)
git_bytes=$(echo HEAD | git -C "$repo" pack-objects --revs --window=0 --no-reuse-delta --stdout -q | wc -c)
git_ms=$(( ($(date +%s%N) - git_start) / 1000000 ))
cycles=$("$bench" cycles "$repo" "$work/cycles" "http://127.0.0.1:$port")
echo "$cycles"
echo "load: $(uptime | sed 's/.*load average: //')"
python3 - "$compute" "$cycles" "$chunk" "$git_bytes" "$git_ms" <<'PY'
import json, sys
c, s, chunk = json.loads(sys.argv[1]), json.loads(sys.argv[2]), int(sys.argv[3])
git_bytes, git_ms = int(sys.argv[4]), int(sys.argv[5])
ours = c['bytes'] / 1e6 / (c['compute_ms'] / 1e3)
peer = git_bytes / 1e6 / (git_ms / 1e3)
print(f"packing: {ours:.1f} MB/s ({c['bytes']} bytes in {c['compute_ms']} ms) vs git pack-objects "
      f"{peer:.1f} MB/s ({git_bytes} bytes in {git_ms} ms): {ours / peer:.2f}x git's throughput")
print(f"compute ratio (cycles / compute alone): {s['compute_ms'] / c['compute_ms']:.2f}")
print(f"upload ms: {s['upload_ms']:.0f}; wall ms: {s['wall_ms']:.0f} in {s['cycles']} cycles "
      f"= {s['wall_ms'] / git_ms:.2f}x git pack-objects ({git_ms} ms)")
above = s['peak_rss_kib'] - s['idle_rss_kib']
print(f"RSS above idle: {above / 1024:.1f} MiB = {above * 1024 / chunk:.1f} x chunk")
for name, r in (("compute alone", c), ("cycles", s)):
    print(f"{name}: worst cycle ({r['worst_cycle']}) {r['cycle_max_above_kib'] / 1024:.1f} MiB above the RSS before it "
          f"= {r['cycle_max_above_kib'] * 1024 / chunk:.1f} x chunk; RSS between cycles: "
          f"{r['idle_rss_kib'] / 1024:.1f} MiB before the first, {r['idle_after_first_kib'] / 1024:.1f} after it, "
          f"{r['idle_max_kib'] / 1024:.1f} at most later, {r['idle_last_kib'] / 1024:.1f} after the last")
print(f"anonymous RSS peak: compute alone {c['peak_anon_kib'] / 1024:.1f} MiB, cycles {s['peak_anon_kib'] / 1024:.1f} MiB")
PY
