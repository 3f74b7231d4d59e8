'use strict';
// MerkleClient through the module: members, constructor and option
// conversions, digests against an independent recomputation, the actor's
// refresh and event handling, dispose, the simhash, the ranking and every
// rejection text.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { sleep } = require('./wait_until');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const { MerkleClient } = require(path.join(buildDir, 'workspace_native.node'));
const { poisonTreeLock } = require(path.join(buildDir, 'merkle_client_probe.node'));

const LOCK_ERROR = 'Failed to acquire lock on MerkleTree: poisoned lock: another task failed inside';

// --- Independent recomputation -------------------------------------------
// A file's digest is SHA-256 over the text TextDecoder gives; a directory's
// is SHA-256 over its children's sorted hexadecimal digests.
const sha = (data) => crypto.createHash('sha256').update(data).digest('hex');
const fileDigest = (file) => sha(Buffer.from(new TextDecoder().decode(fs.readFileSync(file))));
function dirDigest(dir) {
  const digests = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, entry.name);
    if (entry.isDirectory()) {
      const d = dirDigest(p);
      if (d !== null) digests.push(d);
    } else if (entry.isFile()) {
      digests.push(fileDigest(p));
    }
  }
  return digests.length === 0 ? null : sha(digests.sort().join(''));
}

// Saturating votes per bit (least significant bit of each byte first),
// divided in single precision by the number of files.
function simhashOf(hexDigests, fileCount) {
  if (fileCount === 0) return [];
  const votes = new Array(256).fill(0);
  for (const hex of hexDigests) {
    const bytes = Buffer.from(hex, 'hex');
    for (let i = 0; i < 256; i++) votes[i] += (bytes[i >> 3] >> (i & 7)) & 1 ? 1 : -1;
  }
  return votes.map((v) => Math.fround(Math.fround(v) / Math.fround(fileCount)));
}

// --- Fixtures --------------------------------------------------------------
const created = [];
process.on('exit', () => created.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));

function scratch(files) {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'merkle-client-')));
  created.push(root);
  for (const [name, content] of Object.entries(files)) {
    const p = path.join(root, name);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    if (content === null) fs.mkdirSync(p, { recursive: true });
    else fs.writeFileSync(p, content);
  }
  return root;
}

const CONFIG = { maxNumFiles: 100000 };

async function rejects(promise, message, code = 'GenericFailure') {
  await assert.rejects(promise, (e) => {
    if (typeof message === 'string') assert.equal(e.message, message);
    else assert.match(e.message, message);
    assert.equal(e.code, code);
    return true;
  });
}

function throwsWith(fn, message, code) {
  assert.throws(fn, (e) => {
    if (typeof message === 'string') assert.equal(e.message, message);
    else assert.match(e.message, message);
    if (code) assert.equal(e.code, code);
    return true;
  });
}

// --- Members and construction ---------------------------------------------
test('the class has its thirteen members in order, as instance methods', () => {
  const names = Object.getOwnPropertyNames(MerkleClient.prototype);
  assert.ok(names.includes('constructor'));
  const members = [
    'build', 'dispose', 'getAllDirFilesToEmbed', 'getAllFiles', 'getImportantPaths', 'getNumEmbeddableFiles',
    'getSimhash', 'getSubtreeHash', 'getTreeStructure', 'onDidChange', 'onDidCreate', 'onDidDelete',
  ];
  assert.deepEqual(names.filter((n) => n !== 'constructor'), members);
  for (const name of members) {
    const d = Object.getOwnPropertyDescriptor(MerkleClient.prototype, name);
    assert.deepEqual([typeof d.value, d.writable, d.enumerable, d.configurable], ['function', true, true, true], name);
  }
});

test('constructor checks its roots', () => {
  const w = scratch({ 'sub/x': 'x', 'a/x': 'x', 'ab/x': 'x', plain: 'text' });
  const wrapped = (text) => `failed to create multi-root Merkle tree: ${text}`;
  throwsWith(() => new MerkleClient({}), wrapped('At least one root path is required'), 'GenericFailure');
  throwsWith(() => new MerkleClient({ a: undefined }), wrapped('At least one root path is required'));
  throwsWith(() => new MerkleClient({ a: null }), 'Failed to convert napi value Null into a string', 'StringExpected');
  throwsWith(() => new MerkleClient(), 'Failed to get property names of given object');
  throwsWith(() => new MerkleClient({ a: w, b: path.join(w, 'sub') }),
    wrapped(`Root path '${path.join(w, 'sub')}' is a subfolder of '${w}'`));
  throwsWith(() => new MerkleClient({ a: w, b: w }), wrapped(`Root path '${w}' is a subfolder of '${w}'`));
  throwsWith(() => new MerkleClient({ m: path.join(w, 'missing') }),
    wrapped(`root directory '${path.join(w, 'missing')}' for root name 'm' does not exist`));
  new MerkleClient({ a: path.join(w, 'a'), b: path.join(w, 'ab') }).dispose();
  new MerkleClient({ f: path.join(w, 'plain') }).dispose();
  new MerkleClient({ ws: w }).dispose();
});

test('build reads its WalkDirConfig field by field', async () => {
  const w = scratch({ 'a.txt': 'a' });
  const client = new MerkleClient({ ws: w });
  throwsWith(() => client.build(false, {}), 'Missing field `maxNumFiles`', 'InvalidArg');
  throwsWith(() => client.build(false, { maxNumFiles: undefined }), 'Missing field `maxNumFiles`', 'InvalidArg');
  throwsWith(() => client.build(false, { maxNumFiles: null }), / on WalkDirConfig\.maxNumFiles$/, 'NumberExpected');
  for (const field of ['logFilePath', 'blocklistPath', 'unifiedJsonBlocklistPath', 'globalDorvilIgnorePatterns']) {
    throwsWith(() => client.build(false, { maxNumFiles: 5, [field]: null }), new RegExp(` on WalkDirConfig\\.${field}$`),
      'StringExpected');
  }
  throwsWith(() => client.build('yes', CONFIG), /boolean/i, 'BooleanExpected');
  assert.equal(await client.build(false, { maxNumFiles: 5, logFilePath: undefined }), undefined);
  await rejects(client.build(false, { maxNumFiles: -1 }),
    'failed to build Merkle tree: maxNumFiles must be between 0 and 2305843009213693951, got -1 (incremental=false)');
  client.dispose();
});

// --- Digests and queries ---------------------------------------------------
test('digests equal an independent recomputation, and queries resolve', async () => {
  const w = scratch({
    'x': 'top file', 'src/a.ts': 'export const a = 1;\n', 'src/b.txt': Buffer.from([0xef, 0xbb, 0xbf, 0x41, 0xff, 0x42]),
    'src/deep/c.md': '# c', 'empty': null, 'README.md': 'read me',
  });
  const client = new MerkleClient({ ws: w });
  await client.build(false, CONFIG);
  assert.equal(await client.getSubtreeHash(''), dirDigest(w));
  assert.equal(await client.getSubtreeHash('./x'), fileDigest(path.join(w, 'x')));
  assert.equal(await client.getSubtreeHash('.\\x'), fileDigest(path.join(w, 'x')));
  assert.equal(await client.getSubtreeHash('src'), dirDigest(path.join(w, 'src')));
  const files = ['x', 'src/a.ts', 'src/b.txt', 'src/deep/c.md', 'README.md'];
  for (const f of files) assert.equal(await client.getSubtreeHash(f), fileDigest(path.join(w, f)), f);

  const all = await client.getAllFiles();
  assert.deepEqual([...all].sort(), files.map((f) => path.join(w, f)).sort());
  assert.equal(await client.getNumEmbeddableFiles(), files.length);
  assert.deepEqual((await client.getAllDirFilesToEmbed(path.join(w, 'src'))).sort(),
    ['src/a.ts', 'src/b.txt', 'src/deep/c.md'].map((f) => path.join(w, f)).sort());

  const tree = await client.getTreeStructure();
  assert.equal(tree.hash, dirDigest(w));
  const byPath = new Map();
  (function visit(node) {
    byPath.set(node.unencryptedRelativePath, node);
    for (const child of node.children ?? []) visit(child);
  })(tree);
  assert.ok(Array.isArray(byPath.get('src').children));
  assert.equal(byPath.get('src/a.ts').hash, fileDigest(path.join(w, 'src/a.ts')));
  assert.equal('children' in byPath.get('src/a.ts'), false);

  // Ranking: 0 gives nothing, a negative limit everything, 3 three files.
  assert.deepEqual(await client.getImportantPaths(0), []);
  assert.deepEqual((await client.getImportantPaths(-1)).sort(), [...all].sort());
  const three = await client.getImportantPaths(3);
  assert.equal(three.length, 3);
  for (const p of three) assert.ok(all.includes(p), p);

  // Rejections of the lookups.
  await rejects(client.getSubtreeHash('empty'), 'No hash found for path: "empty"', 'Unknown');
  await rejects(client.getSubtreeHash('./nope'),
    `Error in get_subtree_hash. \nRelative path: "./nope"\nError: path ${path.join(w, 'nope')} was not found`);
  await rejects(client.getAllDirFilesToEmbed(path.join(w, 'x')),
    `Error in get_all_dir_files_to_embed: path at ${path.join(w, 'x')} is not a subtree`);
  await rejects(client.getAllDirFilesToEmbed('/elsewhere'),
    'Error in get_all_dir_files_to_embed: Path /elsewhere not found in any root');
  client.dispose();
});

test('a path the roots cannot place fails the absolute-path step', async () => {
  const w = scratch({ 'one/a': 'a', 'two/b': 'b' });
  const client = new MerkleClient({ one: path.join(w, 'one'), two: path.join(w, 'two') });
  await client.build(false, CONFIG);
  assert.equal(await client.getSubtreeHash('one/a'), fileDigest(path.join(w, 'one/a')));
  await rejects(client.getSubtreeHash('./three/"q"'),
    'Error making absolute path. \nRelative path: "./three/\\"q\\""\nError: No matching root found for path: three/"q"');
  client.dispose();
});

test('an unbuilt tree answers empty', async () => {
  const client = new MerkleClient({ ws: scratch({ a: 'a' }) });
  assert.deepEqual(await client.getAllFiles(), []);
  assert.deepEqual(await client.getImportantPaths(10), []);
  assert.equal(await client.getNumEmbeddableFiles(), 0);
  assert.equal(await client.getTreeStructure(), null);
  const simhash = await client.getSimhash();
  assert.ok(simhash instanceof Float32Array);
  assert.equal(simhash.length, 0);
  await rejects(client.getSubtreeHash('a'), 'Error in get_subtree_hash. \nRelative path: "a"\nError: Empty tree');
  client.dispose();
});

// --- The actor ---------------------------------------------------------------
const lineCount = (file) => fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).length;

test('the first refresh rebuilds; events count only once the actor is ready', async () => {
  const w = scratch({ 'a.txt': 'alpha', 'b.txt': 'beta', 'd.txt': 'delta' });
  const log = path.join(scratch({}), 'embeddable_files.txt');
  const config = { ...CONFIG, logFilePath: log };
  const client = new MerkleClient({ ws: w });

  await client.build(false, config);
  assert.equal(lineCount(log), 3);
  // The actor has not refreshed yet: this event is dropped.
  client.onDidDelete(path.join(w, 'a.txt'));
  await sleep(100);
  assert.equal((await client.getAllFiles()).length, 3);

  await client.build(true, config);  // the first refresh rebuilds and appends
  assert.equal(lineCount(log), 6);
  await client.build(true, config);  // incremental: the log is rewritten
  assert.equal(lineCount(log), 3);

  // Events on a ready tree, then an incremental build, match a fresh build.
  fs.writeFileSync(path.join(w, 'b.txt'), 'beta, changed');
  client.onDidChange(path.join(w, 'b.txt'));
  fs.writeFileSync(path.join(w, 'c.txt'), 'gamma');
  client.onDidCreate(path.join(w, 'c.txt'));
  fs.rmSync(path.join(w, 'd.txt'));
  client.onDidDelete(path.join(w, 'd.txt'));
  await client.build(true, config);
  const fresh = new MerkleClient({ ws: w });
  await fresh.build(false, CONFIG);
  assert.equal(await client.getSubtreeHash(''), await fresh.getSubtreeHash(''));
  assert.equal(await client.getSubtreeHash(''), dirDigest(w));
  assert.equal(lineCount(log), 3);
  fresh.dispose();

  // An ignore file's event makes the next refresh rebuild with its rules.
  fs.writeFileSync(path.join(w, '.gitignore'), 'b.txt\n');
  client.onDidChange(path.join(w, '.gitignore'));
  await client.build(true, config);
  assert.ok(!(await client.getAllFiles()).includes(path.join(w, 'b.txt')));
  assert.equal(lineCount(log), 3 + 3);  // appended by the rebuild: a, c, .gitignore
  client.dispose();
});

test('after dispose the incremental build rejects and everything else still answers', async () => {
  const w = scratch({ 'a.txt': 'alpha' });
  const client = new MerkleClient({ ws: w });
  await client.build(true, CONFIG);
  assert.equal(client.dispose(), undefined);
  assert.equal(client.dispose(), undefined);
  await rejects(client.build(true, CONFIG), 'failed to build Merkle tree: Disposed (incremental=true)');
  assert.equal(client.onDidChange(path.join(w, 'a.txt')), undefined);
  assert.equal(client.onDidChange(''), undefined);
  // The queries answer from the tree as it stands; a full build still runs
  // (its walk sees the disposed flag and stops early) and resolves.
  assert.deepEqual(await client.getAllFiles(), [path.join(w, 'a.txt')]);
  assert.equal(await client.getSubtreeHash(''), dirDigest(w));
  assert.equal(await client.build(false, CONFIG), undefined);
  assert.ok(Array.isArray(await client.getAllFiles()));
});

// --- Simhash -----------------------------------------------------------------
test('the simhash equals a single-precision recomputation', async () => {
  const cases = [
    { files: { 'a.txt': 'one' } },                                    // every element ±1
    { files: { 'a.txt': 'same', 'b.txt': 'same', 'c.txt': 'other' } }, // ±1 and ±1/3
  ];
  for (const { files } of cases) {
    const w = scratch(files);
    const client = new MerkleClient({ ws: w });
    await client.build(false, CONFIG);
    const digests = Object.keys(files).map((f) => fileDigest(path.join(w, f)));
    const expected = simhashOf(digests, digests.length);
    assert.deepEqual(Array.from(await client.getSimhash()), expected);
    client.dispose();
  }
  // A file that lost its digest counts but does not vote: ±0.5.
  const w = scratch({ 'a.txt': 'kept', 'b.txt': 'lost' });
  const client = new MerkleClient({ ws: w });
  await client.build(true, CONFIG);
  fs.rmSync(path.join(w, 'b.txt'));
  client.onDidChange(path.join(w, 'b.txt'));
  await client.build(true, CONFIG);
  const simhash = Array.from(await client.getSimhash());
  assert.deepEqual(simhash, simhashOf([fileDigest(path.join(w, 'a.txt'))], 2));
  assert.ok(simhash.every((v) => Math.abs(v) === 0.5));
  assert.equal(await client.getNumEmbeddableFiles(), 1);
  await rejects(client.getSubtreeHash('b.txt'),
    `Error in get_subtree_hash. \nRelative path: "b.txt"\nError: File at ${path.join(w, 'b.txt')} has no hash`);
  client.dispose();
});

// --- A poisoned lock ---------------------------------------------------------
test('a poisoned tree lock fails every query and ends the actor, not the process', async () => {
  const w = scratch({ 'a.txt': 'alpha' });
  const client = new MerkleClient({ ws: w });
  await client.build(true, CONFIG);
  poisonTreeLock(client);
  await rejects(client.getAllFiles(), `Error in get_all_files: ${LOCK_ERROR}`);
  await rejects(client.getImportantPaths(5), `Error in get_important_paths: ${LOCK_ERROR}`);
  await rejects(client.getAllDirFilesToEmbed(w), `Error in get_all_dir_files_to_embed: ${LOCK_ERROR}`);
  await rejects(client.getTreeStructure(), `Failed to get tree structure: ${LOCK_ERROR}`);
  await rejects(client.getSimhash(), `failed to compute SimHash for tree: ${LOCK_ERROR}`);
  await rejects(client.getNumEmbeddableFiles(), `Error in get_num_embeddable_files: ${LOCK_ERROR}`);
  await rejects(client.getSubtreeHash('./a.txt'),
    `Error making absolute path. \nRelative path: "./a.txt"\nError: ${LOCK_ERROR}`);
  // The actor meets the poisoned lock and ends: its reply never comes, and
  // later requests cannot be sent at all.
  await rejects(client.build(true, CONFIG), 'failed to build Merkle tree: channel closed (incremental=true)');
  await rejects(client.build(true, CONFIG), 'failed to build Merkle tree: sending on a closed channel (incremental=true)');
  client.onDidChange(path.join(w, 'a.txt'));
  client.dispose();
});
