#!/usr/bin/env bash
# Makes (or reuses) a history of many small commits: a first commit of 400
# text files in 20 directories, then COMMITS commits that each change one
# line of one file, repacked as git gc would (deltas of depth up to 50), so
# that most trees and blobs are stored as deltas. Prints the repository's
# path on its last line.
# Usage: bench/small_commits.sh [COMMITS]   (default 20000)
set -euo pipefail
commits=${1:-20000}
repo=${SMALL_COMMITS_DIR:-/var/tmp/bench-small-commits}/commits$commits
if git -C "$repo" rev-parse -q --verify refs/heads/main >/dev/null 2>&1; then
  echo "$repo"; exit 0
fi
rm -rf "$repo"
mkdir -p "$repo"
export GIT_CONFIG_NOSYSTEM=1
git init -q "$repo"
python3 - "$commits" <<'PY' | git -C "$repo" fast-import --quiet
import random, sys
commits = int(sys.argv[1])
rng = random.Random(7)
out = sys.stdout.buffer
files = {f'd{d:02}/file{d:02}{f:02}.c': [f'/* line {i} of d{d}/f{f} */ int v{i} = {rng.randrange(10**6)};\n'
                                  for i in range(60)]
         for d in range(20) for f in range(20)}

def commit(n, changes):
    out.write(b'commit refs/heads/main\n')
    out.write(f'committer bench <bench@localhost> {1700000000 + n} +0000\n'.encode())
    message = f'change {n}\n'.encode()
    out.write(b'data %d\n%s\n' % (len(message), message))
    if n == 0:
        out.write(b'deleteall\n')
    for path in changes:
        data = ''.join(files[path]).encode()
        out.write(f'M 100644 inline {path}\n'.encode())
        out.write(b'data %d\n%s\n' % (len(data), data))

names = sorted(files)
commit(0, names)
for n in range(1, commits + 1):
    path = rng.choice(names)
    lines = files[path]
    lines[rng.randrange(len(lines))] = f'/* change {n} */ int w{n} = {rng.randrange(10**6)};\n'
    commit(n, [path])
PY
git -C "$repo" symbolic-ref HEAD refs/heads/main
git -C "$repo" repack -adq -f --depth=50 --window=10
echo "$repo"
