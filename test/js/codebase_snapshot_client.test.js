'use strict';
// CodebaseSnapshotClient through the module: members, option and argument
// errors, codebases added, snapshotted, packed and registered against git,
// the codebase-set reconciliation, close, and clients collected or ended in
// worker threads.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const modulePath = path.join(buildDir, 'workspace_native.node');
const { CodebaseSnapshotClient } = require(modulePath);

const { tlsReceiver, exitWhenReady } = require('./exit_peers');

const ZERO = '0'.repeat(40);

function scratch(t) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'snapshot-client-')));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const git = (dir, ...args) =>
  execFileSync('git', ['-C', dir, '-c', 'user.email=t@t', '-c', 'user.name=t', ...args], { encoding: 'utf8' }).trim();

// A git repository with one commit under `dir`/`name`.
function repo(dir, name = 'work') {
  const root = path.join(dir, name);
  fs.mkdirSync(root, { recursive: true });
  fs.writeFileSync(path.join(root, 'a.txt'), 'a\n');
  git(root, 'init', '-q');
  git(root, 'add', '-A');
  git(root, 'commit', '-qm', 'one');
  return root;
}

function recordingEvents() {
  const seen = { info: [], error: [] };
  return { seen, events: { info: (_, m) => seen.info.push(m), error: (_, m) => seen.error.push(m) } };
}

function client(t, dir, options = {}) {
  const c = new CodebaseSnapshotClient({ snapshotsBaseDir: path.join(dir, 'snapshots'), ...options },
    recordingEvents().events);
  t.after(() => c.close());
  return c;
}

function throwsWith(fn, message, code) {
  assert.throws(fn, (e) => {
    assert.equal(e.message, message);
    if (code) assert.equal(e.code, code);
    return true;
  });
}

test('the class has its sixteen members in order', () => {
  const names = Object.getOwnPropertyNames(CodebaseSnapshotClient.prototype);
  assert.ok(names.includes('constructor'));
  assert.deepEqual(names.filter((n) => n !== 'constructor'), [
    'addCodebase', 'applyCodebaseSpecs', 'close', 'isWithinStorageBudget', 'removeCodebase',
    'setStorageBudgetStatusCallback', 'updateDorvilAuthToken', 'commit', 'commitAll', 'recordChanges',
    'markRegistered', 'markRegisteredV2', 'cleanupPackfile', 'generatePackfile', 'generatePackfileV2',
  ]);
});

test('constructor options and events are checked field by field', (t) => {
  const dir = scratch(t);
  const base = path.join(dir, 'snapshots');
  const { events } = recordingEvents();
  const suffix = ' on CodebaseSnapshotClientOptions.otlpConfig';
  const cases = [
    [[{}, 'not events'], 'Missing field `snapshotsBaseDir`', 'InvalidArg'],
    [[{ snapshotsBaseDir: 5 }, events], /on CodebaseSnapshotClientOptions\.snapshotsBaseDir$/],
    [[{ snapshotsBaseDir: base, otlpConfig: {} }, events], 'Missing field `tracesEndpoint`' + suffix, 'InvalidArg'],
    [[{ snapshotsBaseDir: base, otlpConfig: { tracesEndpoint: 'http://127.0.0.1:9/v1/traces' } }, events],
      'Missing field `privacyMode`' + suffix, 'InvalidArg'],
    [[{ snapshotsBaseDir: base, otlpConfig: { tracesEndpoint: 1, privacyMode: true } }, events],
      /on OtlpConfig\.tracesEndpoint on CodebaseSnapshotClientOptions\.otlpConfig$/],
    [[{ snapshotsBaseDir: base, otlpConfig: null }, events], /. on CodebaseSnapshotClientOptions\.otlpConfig$/],
    [[{ snapshotsBaseDir: base, enableFileWatcher: 'yes' }, events],
      /. on CodebaseSnapshotClientOptions\.enableFileWatcher$/],
    [[{ snapshotsBaseDir: base }, {}], 'Missing field `info`', 'InvalidArg'],
    [[{ snapshotsBaseDir: base }, { info() {}, error() {}, trace: 3 }], /on Events\.trace$/],
  ];
  for (const [args, message, code] of cases) {
    assert.throws(() => new CodebaseSnapshotClient(...args), (e) => {
      if (message instanceof RegExp) assert.match(e.message, message);
      else assert.equal(e.message, message);
      if (code) assert.equal(e.code, code);
      return true;
    }, JSON.stringify(args[0]));
  }
  // `otlpConfig: undefined` is no export at all.
  const c = client(t, dir, { otlpConfig: undefined });
  assert.equal(c.updateDorvilAuthToken('token'), undefined);
});

test('argument errors are thrown before any promise exists', (t) => {
  const dir = scratch(t);
  const c = client(t, dir);
  throwsWith(() => c.recordChanges([{}]), 'Missing field `path`', 'InvalidArg');
  assert.throws(() => c.recordChanges([{ path: '/x', kind: 1 }]), /. on SnapshotFileChange\.kind$/);
  assert.throws(() => c.recordChanges('no list'), /not an array/);
  throwsWith(() => c.addCodebase('u', dir, 256), 'Failed to convert u32 to u8');
  throwsWith(() => c.applyCodebaseSpecs([{ codebaseUuid: 'u', path: dir, kind: 300 }]),
    'Failed to convert u32 to u8 on NapiCodebaseSpec.kind');
  throwsWith(() => c.applyCodebaseSpecs([{ path: dir, kind: 1 }]), 'Missing field `codebaseUuid`', 'InvalidArg');
  assert.throws(() => c.applyCodebaseSpecs([{ codebaseUuid: 'u', path: dir, kind: 1, environment: 'x' }]),
    /on NapiCodebaseSpec\.environment$/);
  const entryFailures = [
    [{ codebaseUuid: 'u', kind: 1 }, /: Missing field `path`$/],
    [{ codebaseUuid: 'u', path: dir }, /: Missing field `kind`$/],
    [{ codebaseUuid: 'u', path: dir, kind: 1, environment: null }, / on NapiCodebaseSpec\.environment$/],
    [{ codebaseUuid: 5, path: dir, kind: 1 }, / on NapiCodebaseSpec\.codebaseUuid$/],
    [{ codebaseUuid: 'u', path: dir, kind: '1' }, / on NapiCodebaseSpec\.kind$/],
  ];
  for (const [entry, message] of entryFailures)
    assert.throws(() => c.applyCodebaseSpecs([entry]), message, JSON.stringify(entry));
  assert.throws(() => c.generatePackfile('u', { maxCommits: 'many' }), /. on PackfileOptions\.maxCommits$/);
  assert.throws(() => c.updateDorvilAuthToken(5));
  assert.throws(() => c.setStorageBudgetStatusCallback('not a function'));
  assert.throws(() => c.commit('u'));
});

test('kinds, unknown codebases and the answers without a codebase', async (t) => {
  const dir = scratch(t);
  const work = repo(dir);
  const c = client(t, dir);
  for (const kind of [2, 4, 12]) {
    await assert.rejects(c.addCodebase('u', work, kind), { message: `unknown codebase kind: ${kind}`, code: 'GenericFailure' });
  }
  await c.addCodebase('k11', work, 11);
  await c.addCodebase('k0', work, 0);
  await assert.rejects(c.commit('nope', 'x'), { message: 'Failed to commit: Codebase not found: nope' });
  await assert.rejects(c.markRegistered('nope', ZERO), { message: 'Codebase not found: nope' });
  await assert.rejects(c.generatePackfile('nope'), { message: 'Codebase not found: nope' });
  await assert.rejects(c.cleanupPackfile('nope', '/x.pack'), { message: 'Codebase not found: nope' });
  assert.deepEqual(await c.generatePackfileV2('nope'), { status: 'Corrupt', message: 'Codebase not found: nope' });
  assert.equal(await c.removeCodebase('nope'), undefined);
  assert.equal(c.recordChanges([]), undefined);
  assert.equal(c.recordChanges([{ path: path.join(work, 'a.txt'), kind: 'modified' }]), undefined);
  assert.equal(c.isWithinStorageBudget(), true);
  assert.equal(c.setStorageBudgetStatusCallback(() => {}), undefined);
  assert.equal(c.setStorageBudgetStatusCallback(() => {}), undefined);
  assert.equal(c.updateDorvilAuthToken(null), undefined);
  assert.equal(c.updateDorvilAuthToken(undefined), undefined);
  await c.removeCodebase('k11');
  await c.removeCodebase('k0');
  assert.deepEqual(await c.commitAll('x'), []);
});

// The id at the end of a pack file, as git writes it.
const trailer = (file) => fs.readFileSync(file).subarray(-20).toString('hex');

test('three commits make a pack git accepts, then registration and clean-up', async (t) => {
  const dir = scratch(t);
  const work = repo(dir);
  const c = client(t, dir);
  await c.addCodebase('u', work, 0);
  const made = [];
  for (let i = 0; i < 3; i++) {
    fs.writeFileSync(path.join(work, 'a.txt'), `version ${i}\n`);
    fs.writeFileSync(path.join(work, `new-${i}.txt`), `new ${i}\n`);
    c.recordChanges([{ path: path.join(work, 'a.txt') }, { path: path.join(work, `new-${i}.txt`) }]);
    made.push(await c.commit('u', 'dorvil-snapshot'));
  }
  for (const ids of made) assert.match(ids.commitId + ids.treeId, /^[0-9a-f]{80}$/);
  assert.deepEqual(Object.keys(made[0]), ['commitId', 'treeId']);

  const result = await c.generatePackfileV2('u');
  assert.equal(result.status, 'Ready');
  assert.ok(!('message' in result));
  const pack = result.packfile;
  assert.deepEqual(Object.keys(pack), ['packId', 'contentSha256', 'path', 'sizeBytes', 'tipCommit', 'commits']);
  // The start-up snapshot comes first; ours follow, oldest first.
  assert.deepEqual(pack.commits.slice(-3).map((x) => x.commitHash), made.map((x) => x.commitId));
  assert.deepEqual(pack.commits.slice(-3).map((x) => x.treeHash), made.map((x) => x.treeId));
  assert.deepEqual(pack.commits.at(-1).metadata, { v: 1, reason: { type: 'MANUAL' } });
  assert.equal(pack.tipCommit, made[2].commitId);
  assert.equal(pack.sizeBytes, fs.statSync(pack.path).size);
  assert.equal(pack.contentSha256, crypto.createHash('sha256').update(fs.readFileSync(pack.path)).digest('hex'));
  assert.equal(execFileSync('sha256sum', [pack.path], { encoding: 'utf8' }).split(' ')[0], pack.contentSha256);
  assert.equal(pack.packId, trailer(pack.path));

  const idx = pack.path.replace(/\.pack$/, '.idx');
  execFileSync('git', ['verify-pack', '-v', idx], { stdio: 'ignore' });
  const empty = path.join(dir, 'empty');
  execFileSync('git', ['init', '-q', empty]);
  execFileSync('git', ['-C', empty, 'index-pack', '--strict=hasDotgit=ignore', '--stdin'], {
    input: fs.readFileSync(pack.path), stdio: ['pipe', 'ignore', 'pipe'] });
  const listed = git(empty, 'rev-list', '--objects', pack.tipCommit).split('\n');
  assert.ok(listed.some((line) => line.startsWith(made[0].treeId)));
  assert.ok(listed.some((line) => line.endsWith(' new-2.txt')));

  // Same pack with or without options; nothing moved by generating.
  for (const options of [undefined, null, {}, { maxCommits: 1 }]) {
    const again = await c.generatePackfile('u', options);
    assert.equal(again.packId, pack.packId);
  }

  await assert.rejects(c.cleanupPackfile('u', path.join(dir, 'elsewhere.pack')),
    { message: `I/O error: Cannot cleanup file outside upload directory root: ${path.join(dir, 'elsewhere.pack')}` });
  const keep = path.join(path.dirname(pack.path), 'pack-1.keep');
  await assert.rejects(c.cleanupPackfile('u', keep), { message: `I/O error: Path must have .pack or .idx extension: ${keep}` });
  await c.cleanupPackfile('u', idx);
  assert.ok(!fs.existsSync(pack.path) && !fs.existsSync(idx));
  await c.cleanupPackfile('u', idx);

  assert.equal(await c.markRegistered('u', made[1].commitId), 'advanced');
  assert.equal(await c.markRegistered('u', made[0].commitId), 'already_at_or_past');
  assert.equal(await c.markRegisteredV2('u', made[0].commitId), 'AlreadyAtOrPast');
  assert.equal(await c.markRegisteredV2('u', 'f'.repeat(40)), 'NotOnChain');
  await assert.rejects(c.markRegisteredV2('u', 'a'.repeat(39)),
    { message: 'Invalid object id: A hash sized 39 hexadecimal characters is invalid' });

  // With a base: only the tip, its tree and what changed since.
  const next = await c.generatePackfile('u');
  assert.equal(next.baseCommit, made[1].commitId);
  assert.deepEqual(next.commits.map((x) => x.commitHash), [made[2].commitId]);
  const objects = execFileSync('git', ['verify-pack', '-v', next.path.replace(/\.pack$/, '.idx')], { encoding: 'utf8' })
    .split('\n').filter((l) => /^[0-9a-f]{40} (commit|tree|blob)/.test(l)).map((l) => l.slice(0, 40)).sort();
  const blob = (file) => git(work, 'hash-object', file);
  for (const id of [made[2].commitId, made[2].treeId, blob('a.txt'), blob('new-2.txt')]) assert.ok(objects.includes(id), id);
  // Unchanged since the base: not sent again.
  for (const id of [blob('new-0.txt'), blob('new-1.txt'), made[1].treeId]) assert.ok(!objects.includes(id), id);
  assert.equal(await c.markRegisteredV2('u', made[2].commitId), 'Advanced');
  assert.deepEqual(await c.generatePackfileV2('u'), { status: 'NoWork' });
  assert.equal(await c.generatePackfile('u'), null);
});

test('commitAll snapshots every codebase; the same codebase twice is one registration', async (t) => {
  const dir = scratch(t);
  const c = client(t, dir);
  const roots = [repo(dir, 'one'), repo(dir, 'two')];
  await c.addCodebase('one', roots[0], 0);
  await c.addCodebase('two', roots[1], 0);
  await c.addCodebase('two', roots[0], 0);
  const all = await c.commitAll('dorvil-snapshot');
  assert.equal(all.length, 2);
  for (const ids of all) assert.match(ids.commitId, /^[0-9a-f]{40}$/);
  await c.removeCodebase('one');
  assert.equal((await c.commitAll('x')).length, 1);
  await assert.rejects(c.commit('one', 'x'), { message: 'Failed to commit: Codebase not found: one' });
});

// The tree entry of `file` (mode, type, id) in a snapshot tree of codebase
// `uuid`, read by git from the store.
function treeEntry(dir, uuid, tree, file) {
  const view = path.join(dir, `view-${uuid}.git`);
  if (!fs.existsSync(view)) {
    execFileSync('git', ['init', '-q', '--bare', view]);
    fs.writeFileSync(path.join(view, 'objects', 'info', 'alternates'),
      path.join(dir, 'snapshots', 'codebases', uuid, 'objects') + '\n');
  }
  return git(view, 'ls-tree', tree, '--', file);
}

// A file written to the whole time the codebase starts: its read sees it
// change, so it is left out of the start-up snapshot; the registration
// stands, and the file's next change brings it in.
test('a file growing while addCodebase reads it is left out, and read on its next change', async (t) => {
  const dir = scratch(t);
  const work = repo(dir);
  const growing = path.join(work, 'growing.txt');
  fs.writeFileSync(growing, Buffer.alloc(32 << 20, 'a'));
  const appender = spawn('sh', ['-c', 'while :; do printf b >> "$0"; done', growing], { stdio: 'ignore' });
  const stopped = new Promise((resolve) => appender.on('exit', resolve));
  t.after(() => appender.kill('SIGKILL'));
  await new Promise((resolve) => appender.on('spawn', resolve));
  const c = client(t, dir);
  await c.addCodebase('u', work, 0);
  appender.kill('SIGKILL');
  await stopped;
  c.recordChanges([{ path: growing }]);
  const ids = await c.commit('u', 'dorvil-snapshot');
  assert.match(treeEntry(dir, 'u', ids.treeId, 'growing.txt'), new RegExp(`^100644 blob ${git(work, 'hash-object', 'growing.txt')}\t`));
});

// The worktree's names in a snapshot tree (the captured ".git" left out).
const treeNames = (dir, uuid, tree) =>
  treeEntry(dir, uuid, tree, '.').split('\n').map((l) => l.split('\t')[1]).filter((n) => n && n !== '.git');

// One snapshotter per codebase of a store. Two clients of one process share
// it: renames recorded through one client only, both committing at once, and
// no commit keeps a renamed-away file. Another process is refused the
// codebase while one holds it, and gets it once that one has ended.
test('two clients of one store share a codebase; another process gets it only once the holder ends', async (t) => {
  const dir = scratch(t);
  const work = repo(dir);
  for (let i = 0; i < 4; i++) fs.writeFileSync(path.join(work, `f${i}.txt`), `f${i}\n`);
  const a = client(t, dir);
  const b = client(t, dir);
  await a.addCodebase('u', work, 0);
  await b.addCodebase('u', work, 0);
  for (let i = 0; i < 4; i++) {
    const from = path.join(work, `f${i}.txt`);
    const to = path.join(work, `r${i}.txt`);
    fs.renameSync(from, to);
    a.recordChanges([{ path: from }, { path: to }]);
    for (const ids of await Promise.all([a.commit('u', 'x'), b.commit('u', 'x')])) {
      const names = treeNames(dir, 'u', ids.treeId);
      assert.ok(!names.includes(`f${i}.txt`) && names.includes(`r${i}.txt`), names.join(' '));
    }
  }

  const holder = spawn(process.execPath, ['-e', `
    const { CodebaseSnapshotClient } = require(${JSON.stringify(modulePath)});
    const c = new CodebaseSnapshotClient({ snapshotsBaseDir: ${JSON.stringify(path.join(dir, 'snapshots'))} },
      { info() {}, error() {} });
    c.addCodebase('v', ${JSON.stringify(work)}, 0).then(() => {
      console.log('holding');
      process.stdin.resume();
      process.stdin.on('end', () => c.close());
    });`], { stdio: ['pipe', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => holder.on('exit', resolve));
  t.after(() => holder.kill('SIGKILL'));
  await new Promise((resolve) => holder.stdout.once('data', resolve));
  const lock = path.join(dir, 'snapshots', 'codebases', 'v', 'snapshotter.lock');
  await assert.rejects(a.addCodebase('v', work, 0),
    { message: `codebase v is snapshotted by another process of this store (it holds ${lock})` });
  await assert.rejects(a.commit('v', 'x'), { message: 'Failed to commit: Codebase not found: v' });
  holder.stdin.end();
  assert.equal(await ended, 0);
  await a.addCodebase('v', work, 0);
  assert.match((await a.commit('v', 'x')).commitId, /^[0-9a-f]{40}$/);
});

test('applyCodebaseSpecs resolves, registers, reports and removes', async (t) => {
  const dir = scratch(t);
  const c = client(t, dir);
  const main = repo(dir, 'main');
  const plain = path.join(dir, 'plain');
  fs.mkdirSync(plain);
  fs.writeFileSync(path.join(plain, 'big.txt'), '');
  fs.truncateSync(path.join(plain, 'big.txt'), 134217728);
  const larger = path.join(dir, 'larger');
  fs.mkdirSync(larger);
  fs.writeFileSync(path.join(larger, 'big.txt'), '');
  fs.truncateSync(path.join(larger, 'big.txt'), 134217729);
  fs.symlinkSync(path.join(larger, 'big.txt'), path.join(plain, 'link'));
  fs.truncateSync(path.join(plain, 'big.txt'), 134217728 - path.join(larger, 'big.txt').length);
  fs.writeFileSync(path.join(main, 'huge.txt'), '');
  fs.truncateSync(path.join(main, 'huge.txt'), 4 * 134217728);
  git(main, 'worktree', 'add', '-q', path.join(dir, 'linked'));
  fs.writeFileSync(path.join(dir, 'linked', 'huge.txt'), '');
  fs.truncateSync(path.join(dir, 'linked', 'huge.txt'), 4 * 134217728);

  const specs = [
    { codebaseUuid: 'main', path: main, kind: 0 },
    { codebaseUuid: 'plain', path: plain, kind: 5, environment: 2 },
    { codebaseUuid: 'linked', path: path.join(dir, 'linked'), kind: 1 },
    { codebaseUuid: 'large', path: larger, kind: 5 },
    { codebaseUuid: 'k2', path: main, kind: 2, environment: 9 },
    { codebaseUuid: 'env', path: main, kind: 1, environment: 0 },
    { codebaseUuid: 'k10', path: main, kind: 10 },
    { codebaseUuid: 'gone', path: path.join(dir, 'gone'), kind: 0 },
    { codebaseUuid: 'file', path: path.join(main, 'a.txt'), kind: 0 },
  ];
  const result = await c.applyCodebaseSpecs(specs);
  assert.deepEqual(result.tracked, specs.slice(0, 3));
  assert.deepEqual(result.rejected.map((r) => [r.spec.codebaseUuid, r.reason]), [
    ['large', 'TooLarge'], ['k2', 'UnknownKind'], ['env', 'UnknownEnvironment'], ['k10', 'UnsupportedKind'],
    ['gone', 'NotFound'], ['file', 'NotDirectory'],
  ]);
  assert.deepEqual(result.rejected[1].spec, specs[4]);
  assert.ok(!('environment' in result.tracked[0]));
  assert.deepEqual(Object.keys(result.tracked[1]), ['codebaseUuid', 'path', 'kind', 'environment']);

  // A duplicate uuid changes nothing.
  await assert.rejects(c.applyCodebaseSpecs([specs[0], { ...specs[1], codebaseUuid: 'main' }]),
    { message: 'Duplicate codebase UUID: main' });
  assert.equal((await c.commitAll('x')).length, 3);

  // A registered codebase whose new entry is refused is removed; an unchanged
  // one keeps its old registration even with another path.
  const next = await c.applyCodebaseSpecs([{ codebaseUuid: 'main', path: plain, kind: 0 },
    { codebaseUuid: 'plain', path: path.join(dir, 'gone'), kind: 5 }]);
  assert.deepEqual(next.tracked.map((s) => s.codebaseUuid), ['main']);
  assert.deepEqual(next.rejected.map((r) => r.reason), ['NotFound']);
  assert.equal((await c.commitAll('x')).length, 1);
  assert.deepEqual(await c.applyCodebaseSpecs([]), { tracked: [], rejected: [] });
  assert.deepEqual(await c.commitAll('x'), []);
});

test('a spec below a directory the process may not search fails inspection', { skip: process.getuid() !== 0 && 'needs root to switch users' }, (t) => {
  const dir = scratch(t);
  fs.chmodSync(dir, 0o755);
  const closed = path.join(dir, 'closed');
  fs.mkdirSync(path.join(closed, 'codebase'), { recursive: true });
  fs.chmodSync(closed, 0o700);
  const script = `
    const { CodebaseSnapshotClient } = require(${JSON.stringify(modulePath)});
    const c = new CodebaseSnapshotClient({ snapshotsBaseDir: ${JSON.stringify(path.join(dir, 'snapshots'))} },
      { info() {}, error() {} });
    c.applyCodebaseSpecs([{ codebaseUuid: 'u', path: ${JSON.stringify(path.join(closed, 'codebase'))}, kind: 5 }])
      .then((r) => { console.log(JSON.stringify(r.rejected.map((x) => x.reason))); return c.close(); });`;
  const logs = path.join(dir, 'logs');
  fs.mkdirSync(logs, { mode: 0o777 });
  fs.chmodSync(logs, 0o777);
  const run = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', script],
    { encoding: 'utf8', timeout: 60000, cwd: '/',
      env: { ...process.env, NODE_ENV: 'development', DORVIL_NATIVE_LOG: 'warn', TMPDIR: logs } });
  assert.equal(run.status, 0, run.stderr);
  assert.equal(run.stdout.trim(), '["InspectionFailed"]');
  const log = fs.readdirSync(logs).map((f) => fs.readFileSync(path.join(logs, f), 'utf8')).join('');
  assert.match(log, /Failed to inspect codebase/);
  assert.match(log, /Permission denied \(os error 13\)/);
});

test('close against a stalled trace receiver ends its trace part after about 2 s and says so', (t) => {
  const dir = scratch(t);
  fs.mkdirSync(path.join(dir, 'work'));
  fs.writeFileSync(path.join(dir, 'work', 'a.txt'), 'a\n');
  const script = `
    const http = require('node:http');
    const { CodebaseSnapshotClient } = require(${JSON.stringify(modulePath)});
    let received = false;
    const server = http.createServer(() => { received = true; });  // reads requests, never answers
    server.listen(0, '127.0.0.1', async () => {
      const url = 'http://127.0.0.1:' + server.address().port + '/v1/traces';
      const c = new CodebaseSnapshotClient({ snapshotsBaseDir: ${JSON.stringify(path.join(dir, 'snapshots'))},
        otlpConfig: { tracesEndpoint: url, privacyMode: false } }, { info() {}, error() {} });
      c.updateDorvilAuthToken('tok');
      await c.addCodebase('u', ${JSON.stringify(path.join(dir, 'work'))}, 0);
      while (!received) await new Promise((r) => setTimeout(r, 10));  // an export in flight
      const start = Date.now();
      await c.close();
      const took = Date.now() - start;
      const again = Date.now();
      await c.close();
      console.log(JSON.stringify({ took, again: Date.now() - again }));
      server.closeAllConnections();
      server.close();
      process.exit(0);
    });`;
  const run = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000,
    env: { ...process.env, NODE_ENV: 'development', DORVIL_NATIVE_LOG: 'warn', TMPDIR: dir, OTEL_BSP_SCHEDULE_DELAY: '50' } });
  assert.equal(run.status, 0, run.stderr);
  const { took, again } = JSON.parse(run.stdout.trim().split('\n').at(-1));
  // The deadline is about 2 s; a busy machine may add to it, never take from it.
  assert.ok(took > 1500 && took < 20000, `close took ${took} ms`);
  assert.ok(again < 1000);
  const log = fs.readdirSync(dir).filter((f) => f.startsWith('dorvil_retrieval.'))
    .map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('');
  // The provider's own time and the local deadline end together: either may
  // report the end first.
  assert.match(log, /CodebaseSnapshotClient tracer shutdown (detached after local deadline|failed, elapsed_ms: [^,]*, error: tracer provider shutdown timed out)/);
});

test('a client collected with codebases registered, and one in an ending worker, neither crash nor hang', (t) => {
  const dir = scratch(t);
  const work = repo(dir);
  const base = JSON.stringify(path.join(dir, 'snapshots'));
  const collected = `
    const { CodebaseSnapshotClient } = require(${JSON.stringify(modulePath)});
    (async () => {
      let c = new CodebaseSnapshotClient({ snapshotsBaseDir: ${base} }, { info() {}, error() {} });
      await c.addCodebase('u', ${JSON.stringify(work)}, 0);
      await c.commit('u', 'x');
      c.setStorageBudgetStatusCallback(() => {});  // must not keep the process alive
      c = null;
      for (let i = 0; i < 10; i++) { global.gc(); await new Promise((r) => setTimeout(r, 20)); }
      console.log('collected');
    })();`;
  const gc = spawnSync(process.execPath, ['--expose-gc', '-e', collected], { encoding: 'utf8', timeout: 60000 });
  assert.equal(gc.signal, null, gc.stderr);
  assert.equal(gc.status, 0, gc.stderr);
  assert.equal(gc.stdout.trim(), 'collected');

  const inWorker = `
    const { Worker } = require('node:worker_threads');
    const source = \`
      const { CodebaseSnapshotClient } = require(${JSON.stringify(modulePath)});
      const c = new CodebaseSnapshotClient({ snapshotsBaseDir: ${base} }, { info() {}, error() {} });
      c.addCodebase('w', ${JSON.stringify(work)}, 0).then(() => {
        for (let i = 0; i < 4; i++) c.commit('w', 'x').catch(() => {});
        c.generatePackfileV2('w');
        require('node:worker_threads').parentPort.postMessage('started');
      });\`;
    (async () => {
      for (let i = 0; i < 5; i++) {
        const worker = new Worker(source, { eval: true });
        await new Promise((resolve, reject) => {
          worker.on('message', () => setTimeout(() => worker.terminate(), i));
          worker.on('error', reject);
          worker.on('exit', resolve);
        });
      }
      console.log('survived');
    })();`;
  const worker = spawnSync(process.execPath, ['-e', inWorker], { encoding: 'utf8', timeout: 120000 });
  assert.equal(worker.signal, null, worker.stderr);
  assert.equal(worker.status, 0, worker.stderr);
  assert.equal(worker.stdout.trim(), 'survived');
});

// Clients still packing when the process exits: some on the main thread, some
// in workers already ended. Their threads must not be inside OpenSSL once its
// exit clean-up has run. Each host exits as soon as every client has a pack
// under way, so that the packing overlaps the exit.
test('the process exits cleanly while clients on the main thread and in ended workers are packing', async (t) => {
  const dir = scratch(t);
  const work = repo(dir);
  for (let i = 0; i < 20; i++) fs.writeFileSync(path.join(work, `f${i}.txt`), `file ${i}\n`.repeat(20));
  git(work, 'add', '-A');
  git(work, 'commit', '-qm', 'two');
  const CLIENTS = 8;
  const host = `
    const { Worker } = require('node:worker_threads');
    const [where, base] = process.argv.slice(1);
    const pack = \`(async (modulePath, base, work, id, started) => {
      const { CodebaseSnapshotClient } = require(modulePath);
      const c = new CodebaseSnapshotClient({ snapshotsBaseDir: base }, { info() {}, error() {} });
      await c.addCodebase(id, work, 0);
      await c.commit(id, 'x');
      for (let first = true; ; first = false) {
        const packed = c.generatePackfileV2(id).catch(() => {});
        if (first) started();
        await packed;
      }
    })\`;
    let started = 0;
    const one = () => { if (++started === ${CLIENTS}) process.exit(0); };
    for (let i = 0; i < ${CLIENTS}; i++) {
      const args = [${JSON.stringify(modulePath)}, base + i, ${JSON.stringify(work)}, 'c' + i];
      if (where === 'main') {
        eval(pack)(...args, one);
        continue;
      }
      const worker = new Worker(\`const { parentPort, workerData } = require('node:worker_threads');
        (\${pack})(...workerData, () => parentPort.postMessage('started'));\`, { eval: true, workerData: args });
      worker.on('message', () => worker.terminate());
      worker.on('exit', one);
    }`;
  const run = (where, n) => new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', host, where, path.join(dir, `snapshots-${where}-${n}-`)],
      { timeout: 120000 });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (status, signal) => resolve({ where, status, signal, stderr }));
  });
  for (let round = 0; round < 3; round++) {
    const hosts = await Promise.all(['main', 'worker'].flatMap((where) => [0, 1].map((n) => run(where, n))));
    for (const h of hosts) assert.deepEqual([h.where, h.status, h.signal], [h.where, 0, null], h.stderr);
  }
});

// Clients exporting traces over TLS when the process exits: the export
// threads load the trust store and run handshakes, reads and writes in
// OpenSSL, which must not meet its exit clean-up. Each host exits once the
// receiver has seen exports from this round.
test('the process exits cleanly while clients export traces over TLS', async (t) => {
  const dir = scratch(t);
  const work = repo(dir);
  const receiver = await tlsReceiver(dir, 200, {});
  t.after(() => receiver.close());
  const host = `
    const [base] = process.argv.slice(1);
    const { CodebaseSnapshotClient } = require(${JSON.stringify(modulePath)});
    process.stdin.on('data', () => process.exit(0));
    for (let i = 0; i < 8; i++) (async () => {
      const c = new CodebaseSnapshotClient({ snapshotsBaseDir: base + i,
        otlpConfig: { tracesEndpoint: ${JSON.stringify(receiver.url + 'v1/traces')}, privacyMode: false } },
        { info() {}, error() {} });
      c.updateDorvilAuthToken('tok');
      await c.addCodebase('u' + i, ${JSON.stringify(work)}, 0);
      for (;;) await c.commit('u' + i, 'x');
    })();`;
  const env = { ...receiver.env, OTEL_BSP_SCHEDULE_DELAY: '1' };
  for (let round = 0; round < 3; round++) {
    const seen = receiver.requests();
    const hosts = await exitWhenReady(host, { env, prefix: path.join(dir, `snapshots-${round}-`),
      ready: () => receiver.requests() >= seen + 8 });
    for (const h of hosts) assert.deepEqual([h.status, h.signal], [0, null], h.stderr);
  }
});
