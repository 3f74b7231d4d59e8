'use strict';
// Loading workspace_native: exports, development log file, runtime threads,
// worker environments.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');

const buildDir = process.env.DORVIL_BUILD_DIR || path.join(__dirname, '..', '..', 'build');
const modulePath = path.join(buildDir, 'workspace_native.node');

const created = [];
process.on('exit', () => created.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));
function tempDir() {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'wsn-'));
  created.push(d);
  return d;
}

// Runs `script` in a fresh node with the given environment (NODE_ENV and the
// log variables removed unless given).
function runNode(script, env) {
  const base = { ...process.env };
  delete base.NODE_ENV;
  delete base.DORVIL_NATIVE_LOG;
  const r = spawnSync(process.execPath, ['-e', script], {
    env: { ...base, WSN_MODULE: modulePath, ...env },
    encoding: 'utf8',
    timeout: 30000,
  });
  assert.equal(r.status, 0, `child failed: ${r.stderr}`);
  return r;
}

const LOAD = "require(process.env.WSN_MODULE);";

test('exports the enums and the constant in order', () => {
  const m = require(modulePath);
  const expected = {
    MULTI_ROOT_ABSOLUTE_PATH: '<root>',
    InEditorSourceKind: { workingTree: 'workingTree', branch: 'branch', singleCommit: 'singleCommit' },
    InEditorContentSource: { before: 'before', after: 'after' },
    CycleOutcomeKind: { Success: 'Success', Failed: 'Failed' },
    GitHistoryRetryStrategy: {
      Never: 'never', Backoff: 'backoff', RefreshAuth: 'refresh_auth',
      WaitForBetterNetwork: 'wait_for_better_network',
    },
    CommitFileStatus: { Added: 0, Deleted: 1, Modified: 2, Renamed: 3 },
    CommitChainGetFiles: { DoGetFiles: 0, DontGetFiles: 1 },
    AdvanceResult: { Advanced: 'Advanced', AlreadyAtOrPast: 'AlreadyAtOrPast', NotOnChain: 'NotOnChain' },
    GeneratePackfileStatus: {
      Ready: 'Ready', NoWork: 'NoWork', TooManyPending: 'TooManyPending', Corrupt: 'Corrupt', IoError: 'IoError',
    },
    CodebaseRejectionReason: Object.fromEntries(
      ['UnknownKind', 'UnknownEnvironment', 'UnsupportedKind', 'NotFound', 'NotDirectory', 'TooLarge',
        'InspectionFailed', 'SnapshotterStartFailed'].map((k) => [k, k])),
    DiffType: { Insert: 'Insert', Delete: 'Delete', Equal: 'Equal' },
  };
  const nonClass = Object.keys(m).filter((k) => typeof m[k] !== 'function');
  assert.deepEqual(nonClass, Object.keys(expected));
  for (const [name, value] of Object.entries(expected)) {
    assert.deepEqual(m[name], value, name);
    if (typeof value === 'object') assert.deepEqual(Object.keys(m[name]), Object.keys(value), `${name} order`);
  }
  assert.equal(m.MULTI_ROOT_ABSOLUTE_PATH.length, 6);
  assert.equal(Object.isFrozen(m.DiffType), false);
});

test('every class member but one is a writable, enumerable, configurable prototype method', () => {
  const m = require(modulePath);
  const classes = Object.keys(m).filter((k) => typeof m[k] === 'function');
  assert.deepEqual(classes.sort(), ['CodebaseSnapshotClient', 'DiffClient', 'GitClient', 'GitGraph',
    'GitHistorySession', 'GrepClient', 'LocalTolmekContext', 'MerkleClient']);
  for (const name of classes) {
    const proto = m[name].prototype;
    const members = Object.getOwnPropertyNames(proto).filter((k) => k !== 'constructor');
    assert.ok(members.length > 0, name);
    for (const member of members) {
      const d = Object.getOwnPropertyDescriptor(proto, member);
      assert.deepEqual([typeof d.value, d.writable, d.enumerable, d.configurable], ['function', true, true, true],
        `${name}.${member}`);
    }
    // Enumerable members show up in a for-in walk of an instance's chain.
    assert.deepEqual(Object.keys(proto), members, name);
    assert.equal(Object.getOwnPropertyDescriptor(proto, 'constructor').enumerable, false, name);
    const statics = Object.getOwnPropertyNames(m[name]).filter((k) => !['length', 'name', 'prototype', 'arguments', 'caller'].includes(k));
    assert.deepEqual(statics, name === 'LocalTolmekContext' ? ['getTolmekRules'] : [], name);
  }
});

test('development mode writes the start-up event to a private log file', () => {
  const dir = tempDir();
  const r = runNode(LOAD, { NODE_ENV: 'development', DORVIL_NATIVE_LOG: 'info', TMPDIR: dir });
  const files = fs.readdirSync(dir);
  assert.equal(files.length, 1);
  assert.match(files[0], /^dorvil_retrieval\.\d{16}\.\d+\.log$/);
  const file = path.join(dir, files[0]);
  assert.equal(r.stderr, `dorvil-retrieval: tracing to '${file}'\n`);
  const text = fs.readFileSync(file, 'utf8');
  assert.match(text, /^ {2}\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z {2}INFO workspace_native::init: Dorvil Retrieval Service initialized\n {4}at \S+:\d+\n\n$/);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.doesNotMatch(text, /\x1b/);
});

test('the log filter defaults to errors and reports bad directives', () => {
  const dir = tempDir();
  runNode(LOAD, { NODE_ENV: 'development', TMPDIR: dir });
  const [file] = fs.readdirSync(dir);
  assert.equal(fs.readFileSync(path.join(dir, file), 'utf8'), '');

  const dir2 = tempDir();
  const r = runNode(LOAD, { NODE_ENV: 'development', DORVIL_NATIVE_LOG: 'no such thing,a=loud', TMPDIR: dir2 });
  const lines = r.stderr.trim().split('\n');
  assert.equal(lines.length, 3);
  assert.match(lines[1], /no such thing/);
  assert.match(lines[2], /a=loud/);
  const [file2] = fs.readdirSync(dir2);
  assert.equal(fs.readFileSync(path.join(dir2, file2), 'utf8'), '');

  const dir3 = tempDir();
  const r3 = runNode(LOAD, { NODE_ENV: 'development', DORVIL_NATIVE_LOG: 'info,,', TMPDIR: dir3 });
  assert.equal(r3.stderr.split('\n').length, 2);  // only the tracing line
});

test('no log file outside development mode or when the directory is missing', () => {
  for (const value of [undefined, 'Development', 'development ', 'production']) {
    const dir = tempDir();
    const env = { TMPDIR: dir, DORVIL_NATIVE_LOG: 'info' };
    if (value !== undefined) env.NODE_ENV = value;
    const r = runNode(LOAD, env);
    assert.deepEqual(fs.readdirSync(dir), [], `NODE_ENV=${value}`);
    assert.equal(r.stderr, '');
  }
  const r = runNode(LOAD, { NODE_ENV: 'development', TMPDIR: '/nonexistent/dir' });
  assert.equal(r.stderr, '');
});

test('an empty TMPDIR puts the file in the working directory', () => {
  const dir = tempDir();
  const base = { ...process.env };
  delete base.NODE_ENV;
  const r = spawnSync(process.execPath, ['-e', LOAD], {
    cwd: dir, env: { ...base, WSN_MODULE: modulePath, NODE_ENV: 'development', TMPDIR: '' }, encoding: 'utf8',
  });
  assert.equal(r.status, 0, r.stderr);
  const files = fs.readdirSync(dir);
  assert.equal(files.length, 1);
  assert.match(r.stderr, new RegExp(`tracing to '${files[0]}'`));
});

test('a planted symbolic link at the log file name is not followed', () => {
  const dir = tempDir();
  const victim = path.join(dir, 'victim');
  fs.writeFileSync(victim, 'keep');
  // The child plants links for its own pid over the next seconds, then loads.
  const script = `
    const fs = require('fs');
    const now = Math.floor(Date.now() / 1000);
    for (let s = now; s < now + 5; s++) {
      const name = 'dorvil_retrieval.' + String(s).padStart(16, '0') + '.' + process.pid + '.log';
      fs.symlinkSync(${JSON.stringify(victim)}, ${JSON.stringify(dir)} + '/' + name);
    }
    ${LOAD}`;
  const r = runNode(script, { NODE_ENV: 'development', DORVIL_NATIVE_LOG: 'info', TMPDIR: dir });
  assert.equal(fs.readFileSync(victim, 'utf8'), 'keep');
  assert.equal(r.stderr, '');
  for (const f of fs.readdirSync(dir)) {
    if (f !== 'victim') assert.ok(fs.lstatSync(path.join(dir, f)).isSymbolicLink());
  }
});

test('runtime threads carry the first 15 bytes of their name', () => {
  const r = runNode(`${LOAD}
    const fs = require('fs');
    const names = fs.readdirSync('/proc/self/task').map((t) => fs.readFileSync('/proc/self/task/' + t + '/comm', 'utf8').trim());
    console.log(JSON.stringify(names));`, {});
  const names = JSON.parse(r.stdout);
  assert.ok(names.includes('workspace-nativ'), names.join(','));
});

test('loading in several worker threads and ending them neither crashes nor hangs', async () => {
  const workers = [];
  for (let i = 0; i < 4; i++) {
    workers.push(new Promise((resolve, reject) => {
      const w = new Worker(`const m = require(${JSON.stringify(modulePath)});
        require('worker_threads').parentPort.postMessage(m.MULTI_ROOT_ABSOLUTE_PATH);`, { eval: true });
      w.on('message', (v) => assert.equal(v, '<root>'));
      w.on('error', reject);
      w.on('exit', resolve);
    }));
  }
  await Promise.all(workers);
  // The module still works in the main environment afterwards, and a child
  // that loads it in workers then exits does so promptly.
  assert.equal(require(modulePath).MULTI_ROOT_ABSOLUTE_PATH, '<root>');
  const r = runNode(`const { Worker } = require('worker_threads');
    for (let i = 0; i < 3; i++) new Worker('require(process.env.WSN_MODULE)', { eval: true });`, {});
  assert.equal(r.signal, null);
});
