'use strict';
// Seeded histories for comparing GitClient.getCommitChain(DoGetFiles) with
// `git diff-tree -r -M100%`, and the comparison itself (the differential
// test runs a few fixed seeds, bench/git_client_chain_diff.bench.js many).
//
// Trees put D, D-x, D.c and D0 beside D/ at several depths, with a tree of
// its own that no commit touches at each of them (a commit that leaves a
// subtree alone is where a comparison can narrow). Commits add, delete,
// rename exactly (with or without a mode change), edit, change modes, turn
// files into links and directories into files and back. Every file's
// contents are its own, so that an exact rename has one source, and a
// commit touches each path once: where a kind of entry changes at a path
// that a rename also ends or starts at, libgit2 pairs the halves of the
// change where git keeps the change whole (the C++ tests hold the client
// to libgit2 there).
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { peerEnv } = require('./peer_env');

const gitEnv = { ...peerEnv(), GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null', HOME: os.tmpdir() };
const git = (cwd, args, input) =>
  execFileSync('git', args, { cwd, env: gitEnv, input, maxBuffer: 1 << 28 });

// mulberry32: a small seeded generator.
function random(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const PARTS = ['D', 'D-x', 'D.c', 'D0'];

// A fast-import stream of `commits` commits.
function historyStream(seed, commits) {
  const rand = random(seed);
  const pick = (xs) => xs[Math.floor(rand() * xs.length)];
  let serial = 0;
  const files = new Map(); // path -> { mode, data }
  const data = (bytes) => `data ${Buffer.byteLength(bytes)}\n${bytes}\n`;
  const name = () => {
    const parts = [];
    for (let depth = 1 + Math.floor(rand() * 3); depth > 0; depth--) parts.push(pick(PARTS));
    return parts.join('/');
  };
  const text = () => {
    serial += 1;
    const lines = [];
    for (let i = Math.floor(rand() * 6); i >= 0; i--) lines.push(`line ${i} of file ${serial}`);
    return `${lines.join('\n')}\n`;
  };
  const changeable = () => [...files.keys()].filter((p) => !p.includes('keep'));
  let out = '';
  for (let c = 0; c < commits; c++) {
    const commands = [];
    const touched = new Set();
    const remove = (p) => {
      files.delete(p);
      touched.add(p);
      commands.push(`D ${p}\n`);
    };
    // The paths putting an entry at `p` changes: a file in the way of a
    // directory it needs, the entries of a directory in the way of it.
    const reach = (p) => {
      const parts = p.split('/');
      const out = [p];
      for (let i = 1; i < parts.length; i++) {
        const above = parts.slice(0, i).join('/');
        if (files.has(above)) out.push(above);
      }
      for (const q of files.keys()) if (q.startsWith(`${p}/`)) out.push(q);
      return out;
    };
    const free = (...paths) => paths.every((p) => !touched.has(p));
    const put = (p, entry) => {
      for (const q of reach(p)) {
        if (q !== p && !q.startsWith(`${p}/`)) remove(q);
        files.delete(q);
        touched.add(q);
      }
      commands.push(`D ${p}\n`, `M ${entry.mode} inline ${p}\n${data(entry.data)}`);
      files.set(p, entry);
    };
    if (c === 0) {
      // The trees no commit touches, beside the names that sort around them.
      for (const dir of ['', 'D/', 'D/D/', 'D-x/D/']) put(`${dir}keep/k`, { mode: '100644', data: `kept ${dir}\n` });
    }
    for (let k = c === 0 ? 10 : 1 + Math.floor(rand() * 5); k > 0; k--) {
      const existing = changeable();
      const op = existing.length === 0 ? 0 : rand();
      const p = op === 0 || (op >= 0.45 && op < 0.65) ? name() : pick(existing);
      if (op < 0.3) {
        if (free(...reach(p))) put(p, { mode: rand() < 0.2 ? '100755' : '100644', data: text() });
      } else if (op < 0.45) {
        if (free(p)) remove(p);
      } else if (op < 0.65) {
        const from = pick(existing);
        const entry = { ...files.get(from) };
        if (rand() < 0.2 && entry.mode !== '120000') entry.mode = entry.mode === '100644' ? '100755' : '100644';
        if (!files.has(p) && free(from, ...reach(p)) && !reach(p).includes(from)) {
          remove(from);
          put(p, entry);
        }
      } else if (!free(p)) {
        // touched already
      } else if (op < 0.72) {
        // Beside one directory, the names that sort around its "/": the
        // directory comes or goes whole, its neighbours change.
        const parent = p.includes('/') && rand() < 0.6 ? p.slice(0, p.lastIndexOf('/') + 1) : '';
        const dir = `${parent}${pick(PARTS)}`;
        const below = [...files.keys()].filter((q) => q.startsWith(`${dir}/`));
        if (below.length > 0 && free(...below) && below.every((q) => !q.includes('keep'))) {
          for (const q of below) files.delete(q), touched.add(q);
          commands.push(`D ${dir}\n`);
        } else if (below.length === 0 && free(...reach(`${dir}/${pick(PARTS)}`))) {
          for (let n = 1 + Math.floor(rand() * 3); n > 0; n--) {
            const q = `${dir}/${pick(PARTS)}`;
            if (free(...reach(q))) put(q, { mode: '100644', data: text() });
          }
        }
        for (const sibling of PARTS.map((part) => `${dir}${part.slice(1)}`).filter((q) => q !== dir)) {
          if (rand() < 0.6 && free(...reach(sibling))) put(sibling, { mode: '100644', data: text() });
        }
      } else if (op < 0.8) {
        put(p, { mode: files.get(p).mode, data: files.get(p).mode === '120000' ? `target${serial++}` : text() });
      } else if (op < 0.9) {
        const entry = files.get(p);
        if (entry.mode !== '120000') put(p, { mode: entry.mode === '100644' ? '100755' : '100644', data: entry.data });
      } else {
        put(p, { mode: '120000', data: `target${serial++}` });
      }
    }
    out += `commit refs/heads/main\nmark :${c + 1}\ncommitter T <t@t> ${1700000000 + c} +0000\n${data(`c${c}`)}`;
    if (c > 0) out += `from :${c}\n`;
    out += `${commands.join('')}\n`;
  }
  return out;
}

function makeHistory(seed, commits) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'chain-history-'));
  git(dir, ['init', '-q', '-b', 'main']);
  git(dir, ['fast-import', '--quiet'], historyStream(seed, commits));
  return dir;
}

const STATUS = { A: 0, D: 1, M: 2, R: 3 };
const isLink = (mode) => mode === '120000';

// The files of `id` against its first parent as git reports them, mapped to
// the client's semantics: a link is never paired as a rename (a deletion and
// an addition instead, of one line each), and an entry whose kind changes is
// a deletion and an addition that both carry the path's counts.
function gitFiles(dir, id, hasParent) {
  const sides = hasParent ? [`${id}^1`, id] : ['--root', id];
  const raw = git(dir, ['diff-tree', '-r', '-z', '-M100%', '--no-commit-id', ...sides]).toString('latin1').split('\0');
  const numstat = git(dir, ['diff-tree', '-r', '-z', '-M100%', '--no-commit-id', '--numstat', ...sides])
    .toString('latin1').split('\0');
  const counts = [];
  for (let i = 0; i < numstat.length - 1;) {
    const [add, del, single] = numstat[i].split('\t');
    counts.push([add === '-' ? 0 : Number(add), del === '-' ? 0 : Number(del)]);
    i += single === '' ? 3 : 1; // a rename: "a\td\t" then both paths
  }
  const files = [];
  for (let i = 0, n = 0; i < raw.length - 1; n++) {
    const [oldMode, newMode, , , status] = raw[i].slice(1).split(' ');
    const paired = status[0] === 'R';
    const from = raw[i + 1];
    const to = paired ? raw[i + 2] : from;
    i += paired ? 3 : 2;
    const [additions, deletions] = counts[n];
    if (paired && (isLink(oldMode) || isLink(newMode))) {
      files.push({ from, to: from, additions: 0, deletions: 1, status: STATUS.D });
      files.push({ from: to, to, additions: 1, deletions: 0, status: STATUS.A });
    } else if (status[0] === 'T') {
      files.push({ from, to, additions, deletions, status: STATUS.D });
      files.push({ from, to, additions, deletions, status: STATUS.A });
    } else {
      files.push({ from, to, additions, deletions, status: STATUS[status[0]] });
    }
  }
  return files;
}

const key = (f) => `${f.status} ${f.from} -> ${f.to} +${f.additions} -${f.deletions}`;

// Every commit's files, client against git, as sorted lists of lines.
async function compareChain(GitClient, dir) {
  const ids = git(dir, ['rev-list', '--first-parent', 'main']).toString().trim().split('\n');
  const chain = await new GitClient(dir).getCommitChain(ids[0], ids.length, 0);
  const mismatches = [];
  chain.forEach((entry, i) => {
    const ours = entry.files.map(key).sort();
    const theirs = gitFiles(dir, entry.sha, i < ids.length - 1).map(key).sort();
    if (JSON.stringify(ours) !== JSON.stringify(theirs)) mismatches.push({ commit: entry.sha, ours, theirs });
  });
  return { commits: chain.length, mismatches };
}

module.exports = { makeHistory, compareChain };
