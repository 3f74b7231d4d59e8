'use strict';
// A directory chain as deep as the system's path limit allows, through the
// three walks that hold one node per level: the Merkle tree (digests,
// export, events), the directory listing of GitGraph and the snapshot
// client's tree, each against an independent answer.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const modulePath = path.join(buildDir, 'workspace_native.node');
const { MerkleClient, GitGraph, CodebaseSnapshotClient } = require(modulePath);

const PATH_MAX = 4096;
const sha = (data) => crypto.createHash('sha256').update(data).digest('hex');

// `root`/d/d/.../d with one small file per level, 1,500 levels (fewer where
// the deepest file's path would reach the system's path limit).
function chain(t) {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'deep-chain-')));
  // Node's own recursive removal runs out of stack on such a chain.
  t.after(() => execFileSync('rm', ['-rf', root]));
  const depth = Math.min(1500, Math.floor((PATH_MAX - 64 - root.length) / 2));
  const dirs = [root];
  let dir = root;
  for (let i = 0; i < depth; i++) {
    dir += '/d';
    dirs.push(dir);
  }
  const cwd = process.cwd();
  try {
    process.chdir(root);
    for (let i = 0; i < depth; i++) {
      fs.mkdirSync('d');
      process.chdir('d');
      fs.writeFileSync('f', `level ${i + 1}\n`);
    }
  } finally {
    process.chdir(cwd);
  }
  return { root, depth, dirs };
}

// A directory's digest over its children's sorted digests, from the bottom up.
function chainDigest(depth, changed = () => undefined) {
  let below = null;
  for (let level = depth; level >= 1; level--) {
    const children = [sha(changed(level) ?? `level ${level}\n`)];
    if (below !== null) children.push(below);
    below = sha(children.sort().join(''));
  }
  return sha(below);
}

test('a deep chain: Merkle digests, export depth and an event at the bottom', async (t) => {
  const { root, depth, dirs } = chain(t);
  const client = new MerkleClient({ ws: root });
  t.after(() => client.dispose());
  await client.build(false, { maxNumFiles: 1000000 });
  assert.equal(await client.getSubtreeHash(''), chainDigest(depth));
  assert.equal(await client.getNumEmbeddableFiles(), depth);

  let node = await client.getTreeStructure();
  let levels = 0;
  while (node.children.some((c) => c.children)) {
    node = node.children.find((c) => c.children);
    levels++;
  }
  assert.equal(levels, depth);

  // The bottom file changes: the digests of every level above it move.
  const bottom = path.join(dirs.at(-1), 'f');
  fs.writeFileSync(bottom, 'changed\n');
  client.onDidChange(bottom);
  await client.build(true, { maxNumFiles: 1000000 });
  assert.equal(await client.getSubtreeHash(''), chainDigest(depth, (level) => (level === depth ? 'changed\n' : undefined)));
});

// The names the kernel looks up for a Merkle build of the chain: the path
// text of every file call under the chain's root (strace -y names the
// directory a relative call starts from), each as long as it is. Opening or
// asking after every entry by its whole path grows with the square of the
// depth (about 6 lookups of 1,500 levels' paths per level here, 13 MB);
// opening each directory and file beside the one before stays near a
// hundred bytes per level.
test('a deep chain: a Merkle build looks up no whole path per level', (t) => {
  const { root, depth } = chain(t);
  const log = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'deep-chain-strace-')), 'calls');
  t.after(() => fs.rmSync(path.dirname(log), { recursive: true, force: true }));
  const script = `(async () => {
    const { MerkleClient } = require(${JSON.stringify(modulePath)});
    const client = new MerkleClient({ ws: ${JSON.stringify(root)} });
    await client.build(false, { maxNumFiles: 1000000 });
    if ((await client.getNumEmbeddableFiles()) !== ${depth}) throw new Error('not every level was built');
    client.dispose();
  })().catch((e) => { console.error(e); process.exit(1); });`;
  const run = spawnSync('strace', ['-f', '-qq', '-y', '-s', '65536', '-e', 'trace=%file', '-o', log,
    process.execPath, '-e', script], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  let looked = 0;
  for (const line of fs.readFileSync(log, 'utf8').split('\n')) {
    // pid call(dirfd<dir>, "path", ...
    const m = /^\d+\s+\w+\((?:(?:AT_FDCWD|\d+)(?:<([^>]*)>)?, )?"((?:[^"\\]|\\.)*)"/.exec(line);
    if (!m) continue;
    const [, from, name] = m;
    const under = name.startsWith('/') ? name.startsWith(root) : (from ?? '').startsWith(root);
    if (under && !line.includes('ENAMETOOLONG')) looked += name.length;
  }
  assert.ok(looked > 0, 'no call under the chain was seen');
  assert.ok(looked < 256 * depth, `${looked} bytes of names looked up for ${depth} levels`);
});

test('a deep chain: getBfsPaths lists every level, root first', async (t) => {
  const { root, dirs } = chain(t);
  const paths = await new GitGraph(root).getBfsPaths(100000);
  assert.deepEqual(paths, dirs);
  assert.deepEqual(await new GitGraph(root).getBfsPaths(3), dirs.slice(0, 4));
});

test('a deep chain: the snapshot\'s tree equals the one git writes', async (t) => {
  const { root } = chain(t);
  const git = (...args) =>
    execFileSync('git', ['-C', root, '-c', 'user.email=t@t', '-c', 'user.name=t', ...args], { encoding: 'utf8' }).trim();
  git('init', '-q');
  fs.writeFileSync(path.join(root, 'top.txt'), 'top\n');
  git('add', 'top.txt');
  git('commit', '-qm', 'one');
  const snapshots = fs.mkdtempSync(path.join(os.tmpdir(), 'deep-chain-snapshots-'));
  t.after(() => fs.rmSync(snapshots, { recursive: true, force: true }));
  const client = new CodebaseSnapshotClient({ snapshotsBaseDir: snapshots }, { info() {}, error() {} });
  t.after(() => client.close());
  await client.addCodebase('u', root, 0);
  const made = await client.commit('u', 'deep');
  // The snapshot's tree (with its copy of .git beside) reaches git through
  // its upload pack; the chain's subtree must be the one git writes.
  const result = await client.generatePackfileV2('u');
  assert.equal(result.status, 'Ready');
  execFileSync('git', ['-C', root, 'index-pack', '--strict=hasDotgit=ignore', '--stdin'], {
    input: fs.readFileSync(result.packfile.path), stdio: ['pipe', 'ignore', 'pipe'] });
  git('add', '-A');
  assert.equal(git('rev-parse', `${made.treeId}:d`), git('rev-parse', `${git('write-tree')}:d`));
});
