'use strict';
// GitHistorySession against a loopback Connect server that keeps what it is
// sent, over repositories made with the git program; state.db read with
// sqlite3 (peers in history_peer.js).
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { waitUntil } = require('./wait_until');
const { tlsReceiver, exitWhenReady } = require('./exit_peers');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const native = require(path.join(buildDir, 'workspace_native.node'));
const { GitHistorySession, CycleOutcomeKind, GitHistoryRetryStrategy } = native;

const { CODEBASE, HYPHENATED, HistoryServer, generatedService, tmp, git, gitEnv, sqlite } = require('./history_peer');

// A repository of `count` commits, each touching a few files, with an
// ignored directory; no two repositories share a commit.
let repositories = 0;
function repository(count, prefix = 'history-repo-') {
  const dir = tmp(prefix);
  git(dir, 'init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(dir, 'ORIGIN'), `repository ${++repositories}\n`);
  for (let i = 0; i < count; i++) {
    fs.mkdirSync(path.join(dir, 'src', `d${i % 3}`), { recursive: true });
    fs.writeFileSync(path.join(dir, 'src', `d${i % 3}`, `f${i}.c`), `int v${i} = ${i};\n`.repeat(20));
    fs.writeFileSync(path.join(dir, 'README'), `revision ${i}\n`);
    fs.mkdirSync(path.join(dir, 'node_modules'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'node_modules', 'dep.js'), `ignored ${i}\n`);
    git(dir, 'add', '-A');
    git(dir, 'commit', '-qm', `commit ${i}`);
  }
  return dir;
}

let server;
let service;
before(async () => {
  service = generatedService();
  server = new HistoryServer(service, 4096);
  await server.start();
});
after(() => server.stop());

const options = (base, extra = {}) =>
  ({ snapshotsBaseDir: base, rpcBaseUrl: server.url, authToken: 'token', requestHeaders: {}, ...extra });

function throwsWith(fn, message, code = 'GenericFailure') {
  assert.throws(fn, (e) => {
    assert.equal(e.message, message);
    assert.equal(e.code, code);
    return true;
  });
}

const stagingOf = (base) => path.join(base, 'codebases', HYPHENATED, 'staging');
const stagingEmpty = (base) => !fs.existsSync(stagingOf(base)) || fs.readdirSync(stagingOf(base)).length === 0;

test('the class, its members and its enums', () => {
  assert.equal(typeof GitHistorySession, 'function');
  for (const member of ['dispose', 'runCycle', 'setAuthToken', 'setRequestHeaders'])
    assert.equal(typeof GitHistorySession.prototype[member], 'function', member);
  assert.deepEqual(CycleOutcomeKind, { Success: 'Success', Failed: 'Failed' });
  assert.deepEqual(Object.values(GitHistoryRetryStrategy), ['never', 'backoff', 'refresh_auth', 'wait_for_better_network']);
});

test('constructor argument errors, in reading order', () => {
  const base = tmp('history-base-');
  const cases = [
    [{}, 'Missing field `snapshotsBaseDir`', 'InvalidArg'],
    [{ snapshotsBaseDir: null }, 'Failed to convert napi value Null into a string on GitHistorySessionOptions.snapshotsBaseDir',
      'StringExpected'],
    [{ snapshotsBaseDir: base }, 'Missing field `rpcBaseUrl`', 'InvalidArg'],
    [{ snapshotsBaseDir: base, rpcBaseUrl: 'x' }, 'Missing field `authToken`', 'InvalidArg'],
    [{ snapshotsBaseDir: base, rpcBaseUrl: 'x', authToken: 7 },
      'Failed to convert napi value Number into a string on GitHistorySessionOptions.authToken', 'StringExpected'],
    [{ snapshotsBaseDir: base, rpcBaseUrl: 'x', authToken: 't' }, 'Missing field `requestHeaders`', 'InvalidArg'],
    [{ snapshotsBaseDir: base, rpcBaseUrl: 'x', authToken: 't', requestHeaders: { a: 1 } },
      'Failed to convert napi value Number into a string on GitHistorySessionOptions.requestHeaders', 'StringExpected'],
    [options(base, { rpcBaseUrl: 'example.com' }), 'invalid rpcBaseUrl example.com: relative URL without a base'],
    [options(base, { rpcBaseUrl: 'ftp://example.com/' }), 'rpcBaseUrl scheme must be http or https, got ftp'],
    [options(base, { requestHeaders: { 'bad name': 'v' } }), 'invalid header name bad name: invalid HTTP header name'],
    [options(base, { requestHeaders: { 'x-a': 'a\nb' } }), 'invalid header value for x-a: failed to parse header value'],
  ];
  for (const [opts, message, code] of cases) throwsWith(() => new GitHistorySession(opts), message, code);
  // Nothing was opened by any of them.
  assert.deepEqual(fs.readdirSync(base), []);
});

test('runCycle: argument errors throw, a non-UUID rejects without touching the disk', async () => {
  const base = tmp('history-base-');
  const session = new GitHistorySession(options(base));
  throwsWith(() => session.runCycle(1, '/r'), 'Failed to convert napi value Number into a string', 'StringExpected');
  throwsWith(() => session.runCycle(CODEBASE), 'Failed to convert napi value Undefined into a string', 'StringExpected');
  await assert.rejects(session.runCycle('not-a-uuid', '/r'), (e) => {
    assert.equal(e.message,
      'BUG: invalid codebase_uuid passed to run_cycle: invalid length: expected 32 or 36 characters, found 10');
    assert.equal(e.code, 'GenericFailure');
    return true;
  });
  assert.equal(fs.existsSync(path.join(base, 'codebases')), false);
  session.dispose();
});

test('cycles upload the whole history: valid packs, every object, every row done', async () => {
  const repo = repository(12);
  const base = tmp('history-base-');
  const session = new GitHistorySession(options(base));
  const mark = server.mark();
  for (let i = 0; ; i++) {
    assert.ok(i < 20, 'too many cycles');
    const result = await session.runCycle(`{${HYPHENATED}}`, repo);
    assert.equal(result.kind, 'Success', JSON.stringify(result));
    assert.equal('error' in result, false);
    if (!result.hasPending) break;
  }
  await server.flush();
  assert.ok(stagingEmpty(base));
  const creates = server.since(mark, 'create');
  const stored = server.since(mark, 'stored');
  assert.ok(creates.length >= 1);
  assert.equal(stored.length, creates.length);
  const check = tmp('history-index-pack-');
  git(check, 'init', '-q');
  for (const [i, create] of creates.entries()) {
    const pack = stored[i].path;
    assert.equal(create.codebaseUuid, HYPHENATED);
    assert.equal(create.headers.authorization, 'Bearer token');
    assert.equal(fs.statSync(pack).size, create.sizeBytes);
    assert.equal(crypto.createHash('sha256').update(fs.readFileSync(pack)).digest('hex'), create.sha256);
    execFileSync('git', ['index-pack', '--stdin'], { cwd: check, env: gitEnv, input: fs.readFileSync(pack) });
  }
  const packed = new Set(git(check, 'cat-file', '--batch-all-objects', '--batch-check=%(objectname)').split('\n'));
  const listed = git(repo, 'rev-list', '--objects', 'HEAD').trim().split('\n').map((l) => l.split(' '));
  for (const [id, where = ''] of listed) {
    assert.equal(packed.has(id), !where.startsWith('node_modules'), `${id} ${where}`);
  }
  assert.equal(sqlite(base, 'SELECT count(*), sum(done), count(batch_id) FROM h_commit'), '12|12|0');
  session.dispose();
});

// Starts a cycle and waits until the server has seen its first chunk; the
// cycle's promise comes back wrapped, unawaited.
async function cycleInChunk(session, repo, mark) {
  const cycle = session.runCycle(CODEBASE, repo);
  await waitUntil('a chunk call', () => server.since(mark, 'chunk').length > 0);
  return { cycle };
}

test('each way a cycle ends, as the host sees it', async () => {
  const repo = repository(3);
  const failed = (code, retryStrategy) => ({ kind: 'Failed', error: { code, retryStrategy } });
  const cases = [
    ['disposed', {}, (s) => { s.dispose(); }, failed('session_disposed', 'backoff')],
    ['401', { 'x-test-fail-create': 'unauthenticated' }, null, failed('unauthenticated', 'refresh_auth')],
    ['connect code aborted', { 'x-test-fail-chunk': 'aborted' }, null, failed('aborted', 'never')],
    ['resource exhausted', { 'x-test-fail-complete': 'resource_exhausted' }, null, failed('resource_exhausted', 'backoff')],
    ['chunk size 0', { 'x-test-chunk-size': '0' }, null, failed('invalid_server_chunk_size', 'never')],
  ];
  for (const [name, requestHeaders, prepare, expected] of cases) {
    const base = tmp('history-base-');
    const session = new GitHistorySession(options(base, { requestHeaders }));
    if (prepare) prepare(session);
    const result = await session.runCycle(CODEBASE, repo);
    assert.deepEqual(result, expected, name);
    assert.ok(stagingEmpty(base), name);
    if (name !== 'disposed') {
      // The batch went back to the queue and the walk starts over.
      assert.equal(sqlite(base, 'SELECT count(*), sum(done), count(batch_id) FROM h_commit'), '3|0|0', name);
      assert.equal(sqlite(base, 'SELECT count(*) FROM h_checkpoint'), '0', name);
    }
    session.dispose();
  }
});

test('a pack the server already has is neither sent nor completed', async () => {
  const repo = repository(4);
  const first = new GitHistorySession(options(tmp('history-base-')));
  assert.deepEqual(await first.runCycle(CODEBASE, repo), { kind: 'Success', hasPending: false });
  await server.flush();
  first.dispose();
  const base = tmp('history-base-');
  const second = new GitHistorySession(options(base));
  const mark = server.mark();
  assert.deepEqual(await second.runCycle(CODEBASE, repo), { kind: 'Success', hasPending: false });
  await server.flush();
  assert.equal(server.since(mark, 'create').length, 1);
  assert.equal(server.since(mark, 'chunk').length, 0);
  assert.equal(server.since(mark, 'complete').length, 0);
  assert.equal(sqlite(base, 'SELECT count(*), sum(done), count(batch_id) FROM h_commit'), '4|4|0');
  second.dispose();
});

test('dispose during a chunk aborts the upload and releases the batch', async () => {
  const repo = repository(3);
  const base = tmp('history-base-');
  const session = new GitHistorySession(options(base, { requestHeaders: { 'x-test-stall-chunk': '10000' } }));
  const mark = server.mark();
  const { cycle } = await cycleInChunk(session, repo, mark);
  // Another session on the same database meanwhile: its recovery must leave
  // the live batch alone.
  const other = new GitHistorySession(options(base));
  assert.equal(sqlite(base, 'SELECT count(batch_id) FROM h_commit'), '3');
  other.dispose();
  const started = Date.now();
  session.dispose();
  assert.deepEqual(await cycle, { kind: 'Failed', error: { code: 'host_aborted', retryStrategy: 'never' } });
  await server.flush();
  assert.ok(Date.now() - started < 5000, 'the stalled call was abandoned');
  assert.equal(sqlite(base, 'SELECT count(*), sum(done), count(batch_id) FROM h_commit'), '3|0|0');
  assert.equal(sqlite(base, 'SELECT count(*) FROM h_checkpoint'), '0');
  assert.ok(stagingEmpty(base));
  assert.equal(server.since(mark, 'complete').length, 0);
});

test('cycles of one codebase run one at a time', async () => {
  const repo = repository(3);
  const base = tmp('history-base-');
  const session = new GitHistorySession(options(base, { requestHeaders: { 'x-test-stall-chunk': '10000' } }));
  const mark = server.mark();
  const { cycle } = await cycleInChunk(session, repo, mark);
  // The second waits for the first: it must not resume the first's walk
  // while the first's upload may still fail.
  const second = session.runCycle(CODEBASE, repo);
  await new Promise((resolve) => setTimeout(resolve, 300));
  assert.equal(server.since(mark, 'create').length, 1);
  session.dispose();
  assert.deepEqual(await cycle, { kind: 'Failed', error: { code: 'host_aborted', retryStrategy: 'never' } });
  assert.deepEqual(await second, { kind: 'Failed', error: { code: 'session_disposed', retryStrategy: 'backoff' } });
  await server.flush();
  assert.equal(server.since(mark, 'create').length, 1);
  assert.equal(sqlite(base, 'SELECT count(*), sum(done), count(batch_id) FROM h_commit'), '3|0|0');
});

test('a newer database schema fails the constructor', () => {
  const base = tmp('history-base-');
  new GitHistorySession(options(base)).dispose();
  sqlite(base, 'PRAGMA user_version = 2');
  throwsWith(() => new GitHistorySession(options(base)), 'schema version 2 exceeds supported version 1');
});

test('sessions on one service share its client, headers and token', async () => {
  const repo = repository(2);
  const port = server.port;
  const first = new GitHistorySession(options(tmp('history-base-'), {
    rpcBaseUrl: `HTTP://127.0.0.1:${port}`, authToken: 'first', requestHeaders: { 'x-one': '1' } }));
  const second = new GitHistorySession(options(tmp('history-base-'), {
    rpcBaseUrl: `http://127.0.0.1:${port}/`, authToken: 'second', requestHeaders: { 'x-two': '2' } }));
  // Managed headers are refused when creating a client and when sharing one;
  // the refused constructor's token is not taken.
  const managed = 'client setup failed: RequestHeaders rejects managed header `authorization`; see '
    + '`RequestHeaders::MANAGED_NAMES` for the full list';
  for (const rpcBaseUrl of [`http://localhost:${port}/`, server.url]) {
    throwsWith(() => new GitHistorySession(options(tmp('history-base-'), {
      rpcBaseUrl, authToken: 'refused', requestHeaders: { Authorization: 'x' } })), managed);
  }
  let mark = server.mark();
  assert.deepEqual(await first.runCycle(CODEBASE, repo), { kind: 'Success', hasPending: false });
  await server.flush();
  let headers = server.since(mark, 'create')[0].headers;
  assert.equal(headers.authorization, 'Bearer second');
  assert.equal(headers['x-two'], '2');
  assert.equal('x-one' in headers, false);

  first.setRequestHeaders({ 'X-Case': 'a', 'x-case': 'b' });
  first.setAuthToken('line\nfeed');
  mark = server.mark();
  assert.deepEqual(await second.runCycle(CODEBASE, repo), { kind: 'Success', hasPending: false });
  await server.flush();
  headers = server.since(mark, 'create')[0].headers;
  assert.ok(headers['x-case'] === 'a' || headers['x-case'] === 'b', headers['x-case']);
  assert.equal('x-two' in headers, false);
  assert.equal(headers.authorization.trim(), 'Bearer');

  throwsWith(() => first.setRequestHeaders({ host: 'h' }),
    'client setup failed: RequestHeaders rejects managed header `host`; see `RequestHeaders::MANAGED_NAMES` for the full list');
  assert.equal(first.dispose(), undefined);
  assert.equal(first.dispose(), undefined);
  first.setAuthToken('after dispose');  // changes nothing
  throwsWith(() => first.setRequestHeaders({ 'bad name': 'v' }), 'invalid header name bad name: invalid HTTP header name');
  second.setAuthToken('back');
  mark = server.mark();
  await second.runCycle(CODEBASE, repository(1));
  await server.flush();
  assert.equal(server.since(mark, 'create')[0].headers.authorization, 'Bearer back');
  second.dispose();
});

// Sessions still cycling against a TLS service when the process exits: their
// calls run handshakes, reads and writes in OpenSSL, and their walks match
// against the built-in ignore rules; neither may meet the process's exit
// clean-up. The service answers every call as unavailable, so cycles follow
// one another; each host exits once the service has seen calls this round.
// The runtime's workers end before the exit handlers run, so none completes
// a session's wait while they destroy what it uses.
test('the process exits cleanly while sessions cycle against a TLS service', async () => {
  const dir = tmp('history-exit-');
  const repo = repository(3);
  const receiver = await tlsReceiver(dir, 503, { code: 'unavailable', message: 'try later' });
  try {
    const host = `
      const [base] = process.argv.slice(1);
      const { GitHistorySession } = require(${JSON.stringify(path.join(buildDir, 'workspace_native.node'))});
      process.stdin.on('data', () => process.exit(0));
      for (let i = 0; i < 8; i++) (async () => {
        const session = new GitHistorySession({ snapshotsBaseDir: base + i, rpcBaseUrl: ${JSON.stringify(receiver.url)},
          authToken: 'token', requestHeaders: {} });
        for (;;) await session.runCycle(${JSON.stringify(CODEBASE)}, ${JSON.stringify(repo)}).catch(() => {});
      })();`;
    for (let round = 0; round < 3; round++) {
      const seen = receiver.requests();
      const hosts = await exitWhenReady(host, { env: receiver.env, prefix: path.join(dir, `base-${round}-`),
        ready: () => receiver.requests() >= seen + 16 });
      for (const h of hosts) assert.deepEqual([h.status, h.signal], [0, null], h.stderr);
    }
  } finally {
    receiver.close();
  }
});
