#!/usr/bin/env bash
# GitClient.getCommitChain(..., 1000, DoGetFiles) beside `git log -n1000
# --numstat -M100%` over the same history, in the same run, on two linear
# histories of 1,000 commits that each change three files: a small tree (60
# files) and the Linux tree (its corpus commit as the root, objects borrowed
# from the corpus). Usage: bench/git_client_chain_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
runs=${2:-3}
. bench/corpus.sh
corpus=$(linux_corpus)
work=$(mktemp -d /var/tmp/git-client-chain-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
export GIT_CONFIG_NOSYSTEM=1

# A fast-import stream of 1,000 commits on top of `base` (none: a root commit
# holding the files first): commit i appends a line to three of the files.
history() { # <repo> <base or ""> <file list> <contents dir>
  python3 - "$@" <<'PY' | git -C "$1" fast-import --quiet
import os, sys
repo, base, listing, contents = sys.argv[1:5]
paths = open(listing).read().split('\n')[:-1]
def data(b):
    return b'data %d\n' % len(b) + b + b'\n'
out = sys.stdout.buffer
current = {p: open(os.path.join(contents, str(i)), 'rb').read() for i, p in enumerate(paths)}
for i in range(1000):
    out.write(b'commit refs/heads/main\ncommitter Bench <b@b> %d +0000\n' % (1700000000 + i))
    out.write(data(b'change %d' % i))
    if i == 0 and base:
        out.write(b'from %s\n' % base.encode())
    touched = paths if i == 0 and not base else [paths[(i * 7 + k * 13) % len(paths)] for k in range(3)]
    for p in touched:
        if i > 0 or base:
            current[p] = current[p] + b'/* change %d */\n' % i
        out.write(b'M 100644 inline %s\n' % p.encode() + data(current[p]))
PY
  git -C "$1" symbolic-ref HEAD refs/heads/main
}

# Small: 60 files in six directories, a root commit and 999 changes.
small="$work/small"
git init -q "$small"
mkdir -p "$work/small-contents"
for i in $(seq 0 59); do
  echo "dir$((i % 6))/file$i.txt" >>"$work/small-list"
  seq 1 $((i * 3 + 5)) >"$work/small-contents/$i"
done
history "$small" "" "$work/small-list" "$work/small-contents"

# Linux: the corpus commit, then 1,000 commits over 300 of its C files.
linux="$work/linux"
git init -q "$linux"
echo "$corpus/.git/objects" >"$linux/.git/objects/info/alternates"
root=$(git -C "$corpus" rev-parse HEAD)
git -C "$corpus" ls-tree -r --name-only HEAD | grep '\.c$' | awk 'NR % 97 == 0 && ++n <= 300' >"$work/linux-list"
mkdir -p "$work/linux-contents"
n=0
while read -r f; do git -C "$corpus" cat-file blob "HEAD:$f" >"$work/linux-contents/$n"; n=$((n + 1)); done <"$work/linux-list"
history "$linux" "$root" "$work/linux-list" "$work/linux-contents"

uptime
for repo in "$small" "$linux"; do
  DORVIL_BUILD_DIR="$PWD/$build" node bench/git_client_chain.bench.js "$repo" "$runs"
done
