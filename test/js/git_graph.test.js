'use strict';
const { peerEnv } = require('./peer_env');
// GitGraph against git and find: relevant paths in the order of a node
// recomputation over the same `git log` output (32-bit scores through
// Math.fround), ignore decisions of a legacy ignore file, breadth listing
// against `find -type d`, conversions and rejection texts.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { waitUntil } = require('./wait_until');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const { GitGraph } = require(path.join(buildDir, 'workspace_native.node'));

const created = [];
process.on('exit', () => created.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));
const gitEnv = {
  ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@t',
  GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@t', HOME: os.tmpdir(),
};
const git = (cwd, ...args) => execFileSync('git', args, { cwd, env: gitEnv, encoding: 'utf8', maxBuffer: 1 << 26 });
const tmp = (prefix) => {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  created.push(dir);
  return dir;
};
const write = (dir, rel, content) => {
  fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
  fs.writeFileSync(path.join(dir, rel), content);
};
function commit(dir, files, message, removed = []) {
  for (const [rel, content] of Object.entries(files)) write(dir, rel, content);
  for (const rel of removed) fs.rmSync(path.join(dir, rel));
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', message);
}

// The same scoring in JavaScript, over the same git output.
function recompute(dir, targets, n, k, skip = () => false) {
  const out = git(dir, 'log', '--format=format:%aE', '--first-parent', '--name-status', '--find-renames', '--diff-filter=RAMD', `-n${n}`);
  const scores = new Map();
  const renames = new Map();
  const target = new Set(targets);
  let list = null;
  const finish = () => {
    if (!list || list.length === 0) return;
    const m = list.filter((p) => target.has(p)).length;
    const w = Math.fround(Math.fround(Math.fround(Math.fround(m) / Math.fround(list.length)) * 100) + 1);
    for (const p of list) {
      const e = scores.get(p) ?? { score: 0, deleted: false };
      e.score = Math.fround(e.score + w);
      scores.set(p, e);
    }
  };
  for (const line of out.split('\n')) {
    if (list === null) { list = []; continue; }
    if (line === '') { finish(); list = null; continue; }
    const [status, p, q] = line.split('\t');
    if (status[0] === 'A' || status[0] === 'M') list.push(p);
    else if (status[0] === 'D') { if (!scores.has(p)) scores.set(p, { score: 0, deleted: true }); }
    else if (status[0] === 'R') { const f = renames.get(q) ?? q; renames.set(p, f); list.push(f); }
  }
  finish();
  return [...scores].filter(([, e]) => !e.deleted).sort((a, b) => b[1].score - a[1].score)
    .filter(([p]) => !renames.has(p) && !skip(p)).slice(0, k).map(([p]) => path.join(dir, p));
}

function repository() {
  const dir = tmp('git-graph-');
  git(dir, 'init', '-q', '-b', 'main');
  commit(dir, { 'src/a.rs': '1', 'src/b.rs': '1', 'older.txt': 'o\n'.repeat(20), 'gone.txt': 'g' }, 'c1');
  commit(dir, { 'src/a.rs': '2', 'x/1': '1', 'x/2': '1', 'x/3': '1' }, 'c2: one target among four');
  commit(dir, { 'src/a.rs': '3', 'y/1': '1', 'y/2': '1' }, 'c3: one target among three');
  fs.renameSync(path.join(dir, 'older.txt'), path.join(dir, 'old.txt'));
  commit(dir, { 'gone.txt': 'g2', 'build/out.log': '1', 'build/keep.log': '1' }, 'c4: rename older -> old');
  fs.renameSync(path.join(dir, 'old.txt'), path.join(dir, 'new.txt'));
  commit(dir, { 'src/b.rs': '2' }, 'c5: rename old -> new', ['gone.txt']);
  return dir;
}

test('class shape and constructor', () => {
  assert.deepEqual(Object.getOwnPropertyNames(GitGraph.prototype), ['getBfsPaths', 'getRelevantPaths', 'constructor']);
  const dir = tmp('git-graph-link-');
  fs.symlinkSync(dir, `${dir}-link`);
  created.push(`${dir}-link`);
  assert.ok(new GitGraph(`${dir}-link`, undefined, null));
  assert.throws(() => new GitGraph(path.join(dir, 'missing')), /^Error: Failed to create GitGraph: No such file or directory$/);
  assert.throws(() => new GitGraph(dir, 5), /string/i);
});

test('getRelevantPaths follows a recomputation of the same git log', async () => {
  const dir = repository();
  const graph = new GitGraph(dir);
  for (const [targets, n, k] of [[['src/a.rs'], 50, 100], [[], 50, 100], [['src/a.rs', 'src/b.rs'], 3, 2], [['y/1'], 50, 3]]) {
    assert.deepEqual(await graph.getRelevantPaths(targets, n, k), recompute(dir, targets, n, k), JSON.stringify(targets));
  }
  const ranked = await graph.getRelevantPaths(['src/a.rs'], 50, 100);
  const rel = ranked.map((p) => path.relative(dir, p));
  // 26.0 for x/*, 34.333336 for y/*: y before x; renamed-away and deleted paths never come back.
  assert.ok(rel.indexOf('y/1') < rel.indexOf('x/1'));
  for (const never of ['old.txt', 'older.txt', 'gone.txt']) assert.ok(!rel.includes(never), never);
  assert.ok(rel.includes('new.txt'));
  assert.deepEqual(await graph.getRelevantPaths(['src/a.rs'], 0, 10), []);
  assert.deepEqual(await graph.getRelevantPaths(['src/a.rs'], 10, 0), []);
});

test('ranking skips what the workspace ignore settings ignore, whitelist keeps', async () => {
  const dir = repository();
  const list = path.join(tmp('git-graph-list-'), 'ignore');
  fs.writeFileSync(list, 'build/\n!build/keep.log\ny/2\n');
  const graph = new GitGraph(dir, list);
  const checkIgnore = (p) => {
    try { execFileSync('git', ['-c', `core.excludesFile=${list}`, 'check-ignore', '--no-index', '-q', p], { cwd: dir }); return true; } catch { return false; }
  };
  const got = (await graph.getRelevantPaths(['src/a.rs'], 50, 100)).map((p) => path.relative(dir, p));
  for (const p of ['build/out.log', 'y/2']) assert.ok(checkIgnore(p) && !got.includes(p), p);
  assert.deepEqual(await graph.getRelevantPaths(['src/a.rs'], 50, 100),
    recompute(dir, ['src/a.rs'], 50, 100, (p) => p === 'y/2' || (p.startsWith('build/') && p !== 'build/keep.log')));
});

test('without a repository the input comes back; git failures reject', async () => {
  const plain = tmp('git-graph-plain-');
  assert.deepEqual(await new GitGraph(plain).getRelevantPaths(['a', 'a', 'b'], 10, 1), ['a', 'a', 'b']);
  const empty = tmp('git-graph-empty-');
  git(empty, 'init', '-q', '-b', 'main');
  await assert.rejects(new GitGraph(empty).getRelevantPaths(['a'], 10, 10),
    { message: "Failed to get relevant paths: Git command failed: fatal: your current branch 'main' does not have any commits yet\n" });
  assert.throws(() => new GitGraph(plain).getRelevantPaths('a', 1, 1), { message: 'Given napi value is not an array' });
});

test('many calls leave no zombie git', async () => {
  const dir = repository();
  const graph = new GitGraph(dir);
  await Promise.all(Array.from({ length: 40 }, () => graph.getRelevantPaths(['src/a.rs'], 50, 5)));
  // A child is reaped once its exit has been seen, which may follow the answer.
  const zombies = () => execFileSync('ps', ['-o', 'stat=,comm=', '--ppid', String(process.pid)],
    { encoding: 'utf8', env: peerEnv() }).split('\n').filter((l) => l.startsWith('Z'));
  await waitUntil('no zombie git', () => zombies().length === 0);
  assert.deepEqual(zombies(), []);
});

test('getBfsPaths equals find -type d minus hidden and ignored directories', async () => {
  const dir = tmp('git-graph-bfs-');
  for (const d of ['a/b/c/d/e', 'a/x', '.cache/deep', 'node_modules/pkg', 'z/.hidden/in', 'big']) fs.mkdirSync(path.join(dir, d), { recursive: true });
  write(dir, 'a/file.txt', 'f');
  const graph = new GitGraph(dir);
  const find = (depth) => execFileSync('find', [dir, '-maxdepth', String(depth), '-type', 'd'], { encoding: 'utf8' })
    .trim().split('\n').filter((p) => !/\/\.[^/]*(\/|$)/.test(p.slice(dir.length)) && !p.includes('/node_modules')).sort();
  for (const depth of [0, 1, 2, 4, 10]) {
    assert.deepEqual([...await graph.getBfsPaths(depth)].sort(), find(depth), `depth ${depth}`);
  }
  assert.deepEqual(await graph.getBfsPaths(0), [dir]);
  assert.deepEqual(await graph.getBfsPaths(5, 0), []);
  const three = await graph.getBfsPaths(2, 3);
  assert.equal(three.length, 3);
  assert.equal(three[0], dir);
  assert.deepEqual(await graph.getBfsPaths(10, null), await graph.getBfsPaths(10));
  assert.throws(() => graph.getBfsPaths(1, 'x'));
});
