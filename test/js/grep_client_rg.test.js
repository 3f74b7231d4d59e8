'use strict';
// GrepClient over a real index of a fixture repository: its answers equal
// rg --json's (fixed cases, and queries generated from generated trees),
// live edits reach the index, and a FIFO cannot hang a query.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const { GrepClient } = require(path.join(buildDir, 'workspace_native.node'));

const { sleep, waitUntil } = require('./wait_until');
const { makeRepository, runSeed, rgRecords, rgByFile } = require('./rg_differential');
const FILES = {
  'a.txt': 'foo bar\nFoo baz\nfoobar\nnothing\nfoo foo foo\n',
  'src/b.c': 'int foo(void);\n// FOO\nint xfoo = 1;\nvoid bar(void) { foo(); }\n',
  'src/deep/c.md': '# Fóo\nfóo and foo\nno match here\nfoo\n',
  'none.txt': 'nothing to see\n',
  'pipe.txt': 'foo in a file that becomes a pipe\n',
};

let root;
let client;
let events;

function git(...args) {
  return execFileSync('git', ['-C', root, '-c', 'user.email=t@t', '-c', 'user.name=t', ...args], { encoding: 'utf8' });
}

before(async () => {
  root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'grep-client-')));
  for (const [name, text] of Object.entries(FILES)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  git('init', '-q');
  git('add', '-A');
  git('commit', '-qm', 'fixture');
  events = { info: [], error: [], trace: [] };
  client = new GrepClient([{ path: root }], {}, {
    info: (_, m) => events.info.push(m),
    error: (_, m) => events.error.push(m),
    trace: (_, m) => events.trace.push(m),
  });
  await waitUntil('the index', async () => (await client.getWorkspaceStatuses())[0].ready);
});

after(() => {
  client?.dispose();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const rgFixture = (pattern, options) => rgRecords(root, pattern, options);
const byFileFromRg = (records) => rgByFile(root, records);

const CASES = [
  ['foo', {}],
  ['foo', { caseInsensitive: true }],
  ['foo', { wholeWord: true }],
  ['fóo', { caseInsensitive: true }],
  ['(foo|fóo) and \\w+', { literal: false }],
  ['^int \\w+', { literal: false }],
  ['foo', { maxLinesPerFile: 1 }],
  ['bar', { context: 1 }],
  ['foo.', {}],
];

test('query results equal rg --json matches', async () => {
  for (const [pattern, options] of CASES) {
    const result = await client.query([root], pattern, options);
    assert.ok(result, `${pattern}: ${client.takeLastUnsupportedReason()}`);
    const got = {};
    for (const file of result[root].byFile) got[file.file] = file.matches;
    assert.deepEqual(got, byFileFromRg(rgFixture(pattern, options)), `${pattern} ${JSON.stringify(options)}`);
  }
});

test('queryWithCallback streams rg --json records', async () => {
  for (const [pattern, options] of CASES) {
    const streamed = [];
    const done = await client.queryWithCallback(root, pattern, options, (err, record) => streamed.push(record));
    assert.deepEqual(done, { limitHit: false });
    const key = (r) => `${r.data.path}:${r.data.lineNumber}`;
    const expected = rgFixture(pattern, options).map((r) => ({
      type: r.type,
      data: {
        path: r.data.path.text, lines: r.data.lines.text, lineNumber: r.data.line_number,
        absoluteOffset: r.data.absolute_offset,
        submatches: r.data.submatches.map((s) => ({ match: s.match.text, start: s.start, end: s.end })),
      },
    }));
    const sort = (list) => [...list].sort((a, b) => key(a).localeCompare(key(b)));
    // Deliveries are queued behind the settlement.
    await waitUntil('every delivery', () => streamed.length >= expected.length);
    assert.deepEqual(sort(streamed), sort(expected), pattern);
  }
});

// More seeds: bench/grep_client_rg_diff.bench.js.
test('queries cut from generated trees answer as rg --json does', async () => {
  for (const seed of [1, 2, 3]) {
    const repository = makeRepository(seed);
    const generated = new GrepClient([{ path: repository.root }], {}, { info() {}, error() {} });
    try {
      await waitUntil('an answer', () => generated.query([repository.root], 'needle', {}));
      const { compared, declined } = await runSeed(generated, repository, seed, 60, assert.deepEqual);
      assert.ok(compared > 3 * declined, `seed ${seed}: ${compared} compared, ${declined} declined`);
    } finally {
      generated.dispose();
      fs.rmSync(repository.root, { recursive: true, force: true });
    }
  }
});

test('a throwing queryWithCallback callback is reported once as uncaught and ends delivery', () => {
  const source = `
    const { GrepClient } = require(process.env.MODULE);
    const root = process.env.ROOT;
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const uncaught = [];
    process.on('uncaughtException', (e) => uncaught.push(e.message));
    process.on('warning', (w) => uncaught.push('warning: ' + w.message));
    const client = new GrepClient([{ path: root }], {}, { info() {}, error() {} });
    (async () => {
      while (!(await client.getWorkspaceStatuses())[0].ready) await sleep(50);
      let calls = 0;
      await client.queryWithCallback(root, 'foo', {}, () => { calls++; throw new Error('callback failed'); });
      while (uncaught.length === 0) await sleep(10);  // the delivery comes after the settlement
      await sleep(100);  // room for a wrong second call
      client.dispose();
      console.log(JSON.stringify({ calls, uncaught }));
    })();
  `;
  const out = execFileSync(process.execPath, ['-e', source], {
    encoding: 'utf8', env: { ...process.env, MODULE: path.join(buildDir, 'workspace_native.node'), ROOT: root },
    timeout: 30000,
  });
  assert.deepEqual(JSON.parse(out), { calls: 1, uncaught: ['callback failed'] });
});

test('result limits', async () => {
  const all = byFileFromRg(rgFixture('foo', {}));
  const limited = (await client.query([root], 'foo', { maxResults: 3 }))[root];
  assert.equal(limited.truncated, true);
  assert.equal(limited.totalMatchedLines, 3);
  for (const file of limited.byFile) {
    for (const line of file.matches) assert.ok(all[file.file].some((l) => l.lineNumber === line.lineNumber));
  }
  const streamed = [];
  assert.deepEqual(await client.queryWithCallback(root, 'foo', { maxResults: 1 }, (e, r) => streamed.push(r)),
    { limitHit: true });
  await waitUntil('the delivery', () => streamed.length > 0);
  await sleep(20);  // room for a wrong second one
  assert.equal(streamed.length, 1);
  const counted = (await client.query([root], 'foo', { mode: 'count' }))[root];
  const a = counted.byFile.find((f) => f.file === 'a.txt');
  assert.equal(a.count, 5);  // "foo foo foo" counts three
  assert.equal(a.matches, undefined);
  const listed = (await client.query([root], '', { includes: ['*.txt'], mode: 'files_only' }))[root];
  assert.deepEqual(listed.byFile.map((f) => f.file).sort(), ['a.txt', 'none.txt', 'pipe.txt']);
  assert.equal(await client.query([root], '', {}), null);
  assert.equal(client.takeLastUnsupportedReason(), 'unsupported_shape');
});

test('a FIFO where a candidate was does not hang queries', async () => {
  const pipe = path.join(root, 'pipe.txt');
  fs.rmSync(pipe);
  execFileSync('mkfifo', [pipe]);
  const started = Date.now();
  const result = await client.query([root], 'foo in a file', {});
  assert.ok(Date.now() - started < 1500);
  assert.deepEqual(result, { [root]: { byFile: [], totalFiles: 0, totalLines: 0, totalMatchedLines: 0, truncated: false } });
  assert.ok(await client.query([root], 'foo', {}));
  fs.rmSync(pipe);
  fs.writeFileSync(pipe, FILES['pipe.txt']);
});

test('live edits: changed and deleted files', async () => {
  const file = path.join(root, 'src', 'new.txt');
  fs.writeFileSync(file, 'a freshly written zebraline\n');
  client.onDidCreate(file);
  assert.equal(await client.query([root], 'zebraline', {}), null);
  assert.equal(client.takeLastUnsupportedReason(), 'index_busy');
  const found = await waitUntil('the new text', async () => {
    const result = await client.query([root], 'zebraline', {});
    return result?.[root].byFile.length ? result : null;
  });
  assert.deepEqual(found[root].byFile.map((f) => f.file), ['src/new.txt']);
  const state = await client.getTrackedState();
  assert.equal(typeof state[root].gitStatus, 'string');

  fs.writeFileSync(path.join(root, 'a.txt'), 'only quagga now\n');
  client.onDidChange(path.join(root, 'a.txt'));
  await waitUntil('the changed text', async () => (await client.query([root], 'quagga', {}))?.[root].byFile.length);

  fs.rmSync(file);
  client.onDidDelete(file);
  await waitUntil('the deletion', async () => {
    const result = await client.query([root], 'zebraline', {});
    return result && result[root].byFile.length === 0;
  });
});

test('a workspace path named __proto__ stays an own entry of the results', async () => {
  const parent = fs.mkdtempSync(path.join(os.tmpdir(), 'grep-proto-'));
  const proto = path.join(parent, '__proto__');
  fs.mkdirSync(proto);
  fs.writeFileSync(path.join(proto, 'a.txt'), 'a needle here\n');
  const run = (...args) => execFileSync('git', ['-C', proto, '-c', 'user.email=t@t', '-c', 'user.name=t', ...args]);
  run('init', '-q');
  run('add', '-A');
  run('commit', '-qm', 'fixture');
  const cwd = process.cwd();
  process.chdir(parent);
  const c = new GrepClient([{ path: '__proto__' }], {}, { info() {}, error() {} });
  try {
    await waitUntil('the index', async () => (await c.getWorkspaceStatuses())[0].ready);
    const result = await c.query(['__proto__'], 'needle', {});
    assert.equal(Object.getPrototypeOf(result), Object.prototype);
    assert.ok(Object.hasOwn(result, '__proto__'));
    assert.deepEqual(result['__proto__'].byFile.map((f) => f.file), ['a.txt']);
    const state = await c.getTrackedState();
    assert.equal(Object.getPrototypeOf(state), Object.prototype);
    assert.ok(Object.hasOwn(state, '__proto__'));
  } finally {
    c.dispose();
    process.chdir(cwd);
    fs.rmSync(parent, { recursive: true, force: true });
  }
});

test('construction: the external builder, and paths that are no repository', async () => {
  const varnoctl = path.join(buildDir, 'varnoctl');
  const infos = [];
  const external = new GrepClient([{ path: root }], { varnoctlPath: varnoctl, searchWorkers: 2 },
    { info: (_, m) => infos.push(m), error() {} });
  try {
    await waitUntil('the index', async () => (await external.getWorkspaceStatuses())[0].ready);
    await waitUntil('the info', () => infos.length > 0);
    assert.equal(infos[0], `using external varnoctl binary at '${varnoctl}'`);
    assert.ok(await external.query([root], 'foo', {}));
  } finally {
    external.dispose();
  }
  const plain = fs.mkdtempSync(path.join(os.tmpdir(), 'grep-plain-'));
  try {
    assert.throws(() => new GrepClient([{ path: root }, { path: plain }], {}, { info() {}, error() {} }),
      { message: 'cannot index repository without Git', code: 'GenericFailure' });
  } finally {
    fs.rmSync(plain, { recursive: true, force: true });
  }
});

test('workspace status and tracked state of an indexed workspace', async () => {
  const [status] = await client.getWorkspaceStatuses();
  assert.equal(status.workspacePath, root);
  assert.equal(status.ready.commitSha, git('rev-parse', 'HEAD').trim());
  assert.equal(typeof status.ready.isDirty, 'boolean');
  assert.equal(typeof status.ready.pending, 'number');
  assert.equal(status.noIndexReason, undefined);
  const state = await client.getTrackedState(['ignored']);
  assert.deepEqual(Object.keys(state), [root]);
  assert.equal(state[root].gitBranchName, git('symbolic-ref', '--short', 'HEAD').trim());
});
