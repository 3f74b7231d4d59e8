#!/usr/bin/env bash
# Prepares the three-copy Linux corpus: one commit whose tree holds the
# Linux corpus (bench/corpus.sh) three times, under a/, b/ and c/, checked
# out (about 234,000 files, 4.5 GB).
#
# a/ is the corpus's own tree. In b/ and c/ every regular file ends with one
# more line ("/* copy b */", "/* copy c */"), so that each copy's files are
# blobs of their own: three identical copies would read each blob three
# times from one pack entry, and the repository would be no larger than the
# corpus. The copies share their text otherwise, as vendored copies in a
# large repository do; the index then holds about as many n-grams as the
# corpus, with three times the documents and postings. Symbolic links are
# kept as they are.
#
# Usage: bench/linux_corpus_x3.sh [BASE]   (BASE: the one-copy corpus
# repository; default: bench/corpus.sh's). Made beside it, as
# <BASE>-x3, when missing; prints the repository's path on its last line.
# Takes a few minutes the first time: the blobs are written through
# fast-import, then packed afresh into one self-contained pack (so that
# their deltas are the ones git itself picks, each copy's files against the
# others'), then checked out.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/corpus.sh
base=${1:-$(linux_corpus)}
repo="$base-x3"
if [ -d "$repo/.git" ] && git -C "$repo" rev-parse -q --verify HEAD >/dev/null; then
  echo "$repo"; exit 0
fi
rm -rf "$repo"
partial="$repo.partial.$$"
trap 'rm -rf "$partial"' EXIT
git init -q "$partial"
# Borrows the corpus's objects while the commit is made; the repack below
# copies them in, and the borrowing ends.
echo "$(cd "$base" && pwd)/.git/objects" >"$partial/.git/objects/info/alternates"

python3 - "$base" <<'PY' | git -C "$partial" fast-import --quiet
import subprocess, sys

base = sys.argv[1]
out = sys.stdout.buffer

def quote(path):
    # fast-import's C-style quoting, for the rare path that needs it.
    if not any(c in path for c in b'"\\\n') and not path.startswith(b'"'):
        return path
    return b'"' + path.replace(b'\\', b'\\\\').replace(b'"', b'\\"').replace(b'\n', b'\\n') + b'"'

root = subprocess.run(['git', '-C', base, 'rev-parse', 'HEAD^{tree}'], check=True,
                      capture_output=True).stdout.strip()
listing = subprocess.run(['git', '-C', base, 'ls-tree', '-r', '-z', 'HEAD'], check=True,
                         capture_output=True).stdout
entries = []
for record in listing.split(b'\0'):
    if not record:
        continue
    meta, path = record.split(b'\t', 1)
    mode, kind, oid = meta.split(b' ')
    entries.append((mode, kind, oid, path))

message = b'Linux 6.1 source, three copies\n'
out.write(b'commit refs/heads/master\n')
out.write(b'author bench <bench@localhost> 1672531200 +0000\n')
out.write(b'committer bench <bench@localhost> 1672531200 +0000\n')
out.write(b'data %d\n%s' % (len(message), message))
out.write(b'M 040000 %s a\n' % root)

cat = subprocess.Popen(['git', '-C', base, 'cat-file', '--batch'], stdin=subprocess.PIPE,
                       stdout=subprocess.PIPE)
for mode, kind, oid, path in entries:
    if kind != b'blob' or mode == b'120000':
        for copy in (b'b', b'c'):
            out.write(b'M %s %s %s\n' % (mode, oid, quote(copy + b'/' + path)))
        continue
    cat.stdin.write(oid + b'\n')
    cat.stdin.flush()
    header = cat.stdout.readline().split()
    size = int(header[2])
    text = cat.stdout.read(size)
    cat.stdout.read(1)  # the newline after the contents
    if text and not text.endswith(b'\n'):
        text += b'\n'
    for copy in (b'b', b'c'):
        edited = text + b'/* copy ' + copy + b' */\n'
        out.write(b'M %s inline %s\n' % (mode, quote(copy + b'/' + path)))
        out.write(b'data %d\n' % len(edited))
        out.write(edited)
        out.write(b'\n')
cat.stdin.close()
cat.wait()
PY

git -C "$partial" repack -a -d -f -q
rm "$partial/.git/objects/info/alternates"
git -C "$partial" -c checkout.workers=8 checkout -q -f master
git -C "$partial" fsck --connectivity-only --no-progress >/dev/null
mv "$partial" "$repo"
echo "$repo"
