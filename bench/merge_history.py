#!/usr/bin/env python3
# Writes a git fast-import stream of a merge-heavy history on top of a
# corpus commit, to stdout: a main line whose commits are direct edits,
# merges of one side branch and octopus merges of three to six, each side
# branch forked from a recent main commit and holding 1 to 12 commits of
# edits, additions, deletions, exact renames, renames with edits, mode
# changes and removed directories. New names sit beside existing
# directories the way that sorts around "/" (D-x, D.c, D0 beside D/).
# A stretch in the middle is mostly octopus merges; its last main commit is
# tagged octopus-stretch.
#
# Usage: merge_history.py <corpus repository> <seed> <main commits>
# Every side branch touches only paths that main has left alone since its
# fork and that no sibling of the same merge touches, so each merge's tree is
# main's tree with the sides' changes applied.
import os
import random
import subprocess
import sys

corpus, seed, steps = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
out = sys.stdout.buffer

listing = subprocess.run(['git', '-C', corpus, 'ls-tree', '-r', '-z', 'HEAD'], check=True,
                         stdout=subprocess.PIPE).stdout.split(b'\0')
base_commit = subprocess.run(['git', '-C', corpus, 'rev-parse', 'HEAD'], check=True,
                             stdout=subprocess.PIPE).stdout.strip().decode()
reader = subprocess.Popen(['git', '-C', corpus, 'cat-file', '--batch'], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE)

# path -> [mode, dataref]; dataref is a blob id or a mark ":n".
tree = {}
for line in listing:
    if not line:
        continue
    meta, path = line.split(b'\t', 1)
    mode, kind, sha = meta.split(b' ')
    tree[path.decode('utf-8', 'surrogateescape')] = [mode.decode(), sha.decode()]

TEXT = ('.c', '.h', '.txt', '.rst', '.S', '.dts', '.dtsi', '.yaml', 'Kconfig', 'Makefile', '.sh', '.py')
# Edits go to a hot set, as in a real project where most commits touch a
# small part of the tree again and again.
hot = sorted(p for p, (m, _) in tree.items() if m != '120000' and p.endswith(TEXT))
rng.shuffle(hot)
hot = set(hot[:6000])

dir_files = {}  # directory -> number of files below it (any depth)


def ancestors(path):
    parts = path.split('/')
    for i in range(1, len(parts)):
        yield '/'.join(parts[:i])


for p in tree:
    for d in ancestors(p):
        dir_files[d] = dir_files.get(d, 0) + 1

contents = {}  # dataref -> bytes, for the blobs this stream made or read
last_changed = {}  # path -> main step of its last change
mark = 0
tick = 1700000000
counter = 0


def next_mark():
    global mark
    mark += 1
    return ':%d' % mark


def read_blob(ref):
    if ref in contents:
        return contents[ref]
    reader.stdin.write(ref.encode() + b'\n')
    reader.stdin.flush()
    header = reader.stdout.readline().split()
    size = int(header[2])
    data = reader.stdout.read(size)
    reader.stdout.read(1)
    return data


def data_cmd(data):
    return b'data %d\n' % len(data) + data + b'\n'


def new_blob(data):
    m = next_mark()
    out.write(b'blob\nmark ' + m.encode() + b'\n' + data_cmd(data))
    contents[m] = data
    return m


def edited(data):
    lines = data.split(b'\n')
    at = rng.randrange(len(lines))
    new = [b'\t/* change %d */' % counter for _ in range(rng.randint(0, 6))]
    drop = rng.randint(0, 3)
    return b'\n'.join(lines[:at] + new + lines[at + drop:])


def unique():
    global counter
    counter += 1
    return counter


def fresh_name(base_dir_choice):
    # A new name: beside an existing directory (sorting around its "/"), or
    # plainly inside one.
    d = base_dir_choice
    parent, _, leaf = d.rpartition('/')
    n = unique()
    shape = rng.randrange(6)
    if shape == 0:
        name = '%s-x%d' % (leaf, n)
    elif shape == 1:
        name = '%s.c%d' % (leaf, n)
    elif shape == 2:
        name = '%s0%d' % (leaf, n)
    elif shape == 3:
        name = '%s-x%d/new.c' % (leaf, n)
    else:
        return '%s/new%d.c' % (d, n)
    return parent + '/' + name if parent else name


class Change:
    """One branch's changes, relative to the tree it forked from."""

    def __init__(self, fork_step, claimed):
        self.fork = fork_step
        self.claimed = claimed  # paths a sibling already touches
        self.view = {}  # path -> [mode, ref] or None (deleted), over `tree`

    def get(self, p):
        if p in self.view:
            return self.view[p]
        return tree.get(p)

    def free(self, p):
        return p not in self.claimed and last_changed.get(p, -1) <= self.fork

    def pick(self, pool, tries=20):
        for _ in range(tries):
            p = rng.choice(pool)
            e = self.get(p)
            if e is not None and e[0] != '120000' and self.free(p):
                return p
        return None

    def placeable(self, p):
        if self.get(p) is not None or p in dir_files or not self.free(p):
            return False
        return all(self.get(a) is None for a in ancestors(p))

    def set(self, p, entry):
        self.view[p] = entry
        self.claimed.add(p)


hot_list = sorted(hot)
dir_list = sorted(dir_files)
# Directories of at most 12 files, all of them hot: candidates for removal.
small_dirs_files = {}
for p in hot_list:
    for d in ancestors(p):
        if dir_files[d] <= 12:
            small_dirs_files.setdefault(d, []).append(p)
small_dirs = sorted(d for d, files in small_dirs_files.items() if len(files) == dir_files[d])


def make_commit(change, cmds_out):
    """Applies 1 to 4 random operations to `change`, writing their commands."""
    for _ in range(rng.randint(1, 4)):
        op = rng.random()
        if op < 0.55:
            p = change.pick(hot_list)
            if p is None:
                continue
            mode, ref = change.get(p)
            change.set(p, [mode, new_blob(edited(read_blob(ref)))])
            cmds_out.append(('M', p))
        elif op < 0.68:
            p = fresh_name(rng.choice(dir_list))
            if not change.placeable(p):
                continue
            body = b''.join(b'line %d of %d\n' % (i, unique()) for i in range(rng.randint(1, 40)))
            change.set(p, ['100644', new_blob(body)])
            cmds_out.append(('M', p))
        elif op < 0.76:
            p = change.pick(hot_list)
            if p is None:
                continue
            change.set(p, None)
            cmds_out.append(('D', p))
        elif op < 0.88:
            p = change.pick(hot_list)
            if p is None:
                continue
            parent = p.rpartition('/')[0]
            q = fresh_name(parent if parent and rng.random() < 0.7 else rng.choice(dir_list))
            if not change.placeable(q):
                continue
            mode, ref = change.get(p)
            if rng.random() < 0.3:
                ref = new_blob(edited(read_blob(ref)))
            change.set(p, None)
            change.set(q, [mode, ref])
            cmds_out.append(('D', p))
            cmds_out.append(('M', q))
        elif op < 0.94:
            p = change.pick(hot_list)
            if p is None:
                continue
            mode, ref = change.get(p)
            change.set(p, ['100755' if mode == '100644' else '100644', ref])
            cmds_out.append(('M', p))
        else:
            # A small directory goes.
            for _ in range(10):
                d = rng.choice(small_dirs)
                below = small_dirs_files[d]
                if dir_files.get(d) == len(below) and all(change.free(p) and change.get(p) is not None for p in below):
                    for p in below:
                        change.set(p, None)
                        cmds_out.append(('D', p))
                    break


WORDS = ('the', 'driver', 'fix', 'when', 'memory', 'lock', 'return', 'error', 'path', 'this', 'commit', 'change',
         'handle', 'device', 'register', 'value', 'before', 'after', 'table', 'support')


def message_text(subject):
    # A subject and a body of a few wrapped lines, as in a kernel history.
    lines = [subject, '']
    for _ in range(rng.randint(2, 14)):
        lines.append(' '.join(rng.choice(WORDS) for _ in range(rng.randint(6, 12))))
    lines += ['', 'Signed-off-by: Bench <b@b>']
    return '\n'.join(lines) + '\n'


def write_commit(ref, parents, merges, message, cmds, view):
    global tick
    tick += rng.randint(30, 4000)
    m = next_mark()
    out.write(b'commit ' + ref + b'\nmark ' + m.encode() + b'\n')
    out.write(b'author Bench <b@b> %d +0000\ncommitter Bench <b@b> %d +0000\n' % (tick, tick))
    out.write(data_cmd(message_text(message).encode()))
    if parents:
        out.write(b'from ' + parents.encode() + b'\n')
    for extra in merges:
        out.write(b'merge ' + extra.encode() + b'\n')
    seen = set()
    for kind, p in cmds:
        seen.add(p)
    for p in sorted(seen):
        e = view(p)
        if e is None:
            out.write(b'D ' + p.encode('utf-8', 'surrogateescape') + b'\n')
        else:
            out.write(('M %s %s ' % (e[0], e[1])).encode() + p.encode('utf-8', 'surrogateescape') + b'\n')
    out.write(b'\n')
    return m


def apply_to_main(change, step):
    for p, e in change.view.items():
        old = tree.get(p)
        if e is None:
            if old is not None:
                del tree[p]
                for d in ancestors(p):
                    dir_files[d] -= 1
                    if dir_files[d] == 0:
                        del dir_files[d]
        else:
            if old is None:
                for d in ancestors(p):
                    dir_files[d] = dir_files.get(d, 0) + 1
            tree[p] = e
            if p.endswith(TEXT) and e[0] != '120000':
                hot.add(p)
        last_changed[p] = step


main_marks = []  # main commit mark by step
head = base_commit
stretch = (int(steps * 0.40), int(steps * 0.40) + 2200)
for step in range(steps):
    in_stretch = stretch[0] <= step < stretch[1]
    r = rng.random()
    if in_stretch:
        kind = 'octopus' if r < 0.4 else ('merge' if r < 0.8 else 'direct')
    else:
        kind = 'direct' if r < 0.45 else ('merge' if r < 0.9 else 'octopus')
    if kind == 'direct':
        change = Change(step, set())
        cmds = []
        make_commit(change, cmds)
        head = write_commit(b'refs/heads/main', head, [], 'direct change %d' % step, cmds, change.get)
        apply_to_main(change, step)
    else:
        sides = 1 if kind == 'merge' else rng.randint(3, 6)
        claimed = set()
        tips = []
        merged = Change(step, claimed)
        for s in range(sides):
            back = rng.randint(0, min(30, len(main_marks)))
            fork_step = step - back
            fork = head if back == 0 else main_marks[fork_step]
            change = Change(fork_step, claimed)
            tip = fork
            for c in range(rng.randint(1, 12)):
                cmds = []
                make_commit(change, cmds)
                tip = write_commit(b'refs/heads/side', tip, [], 'side %d.%d commit %d' % (step, s, c), cmds, change.get)
            tips.append(tip)
            merged.view.update(change.view)
        cmds = [('M', p) for p in merged.view]
        head = write_commit(b'refs/heads/main', head, tips, 'merge %d of %d branches' % (step, sides), cmds,
                            merged.get)
        apply_to_main(merged, step)
    main_marks.append(head)
    if step == stretch[1] - 1:
        out.write(b'reset refs/tags/octopus-stretch\nfrom ' + head.encode() + b'\n\n')
    # Blobs of old versions are not needed again; keep memory bounded.
    if len(contents) > 40000:
        live = {e[1] for e in tree.values() if e[1].startswith(':')}
        for ref in list(contents):
            if ref not in live:
                del contents[ref]

reader.stdin.close()
reader.wait()
