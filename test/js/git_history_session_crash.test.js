'use strict';
// A history upload killed with SIGKILL in the middle of a pack, then taken up
// by a new session: what the server completed must hold the whole history.
// The big commit (300 MiB of incompressible blobs) does not fit one pack, so
// its walk pauses and resumes across cycles.
const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { HistoryServer, generatedService, tmp, git, gitEnv, sqlite, CODEBASE, HYPHENATED } = require('./history_peer');
const { waitUntil } = require('./wait_until');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const modulePath = path.join(buildDir, 'workspace_native.node');
const { GitHistorySession } = require(modulePath);

const CHUNK = 8 << 20;

let server;
after(() => server?.stop());

test('a session killed during an upload is taken over by the next one', async () => {
  server = new HistoryServer(generatedService(), CHUNK);
  await server.start();
  const repo = tmp('history-crash-repo-');
  git(repo, 'init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(repo, 'small.txt'), 'small\n');
  git(repo, 'add', '-A');
  git(repo, 'commit', '-qm', 'small');
  for (let i = 0; i < 3; i++) fs.writeFileSync(path.join(repo, `big${i}.c`), crypto.randomBytes(100 << 20));
  git(repo, 'add', '-A');
  git(repo, 'commit', '-qm', 'big');
  fs.writeFileSync(path.join(repo, 'after.txt'), 'after\n');
  git(repo, 'add', '-A');
  git(repo, 'commit', '-qm', 'after');
  for (let i = 0; i < 3; i++) fs.rmSync(path.join(repo, `big${i}.c`));  // the working tree is not read

  const base = tmp('history-crash-base-');
  const options = JSON.stringify({ snapshotsBaseDir: base, rpcBaseUrl: server.url, authToken: 't',
    requestHeaders: { 'x-test-stall-chunk': '500' } });
  const child = spawn(process.execPath, ['-e', `
    const { GitHistorySession } = require(${JSON.stringify(modulePath)});
    const session = new GitHistorySession(${options});
    (async () => {
      for (;;) {
        const result = await session.runCycle(${JSON.stringify(CODEBASE)}, ${JSON.stringify(repo)});
        if (result.kind !== 'Success' || !result.hasPending) break;
      }
    })();
  `], { stdio: 'inherit' });
  const mark = server.mark();
  // A full chunk belongs to a big pack: kill while its upload runs.
  await waitUntil('a chunk of a big pack', () => server.since(mark, 'chunk').some((r) => r.length === CHUNK), 120000);
  child.kill('SIGKILL');
  await new Promise((resolve) => child.on('exit', resolve));
  const completedBefore = server.since(mark, 'stored').length;

  const session = new GitHistorySession({ snapshotsBaseDir: base, rpcBaseUrl: server.url, authToken: 't',
    requestHeaders: {} });
  for (let i = 0; ; i++) {
    assert.ok(i < 50, 'too many cycles');
    const result = await session.runCycle(CODEBASE, repo);
    assert.equal(result.kind, 'Success', JSON.stringify(result));
    if (!result.hasPending) break;
  }
  session.dispose();
  await server.flush();

  const stored = server.since(mark, 'stored');
  assert.ok(stored.length - completedBefore >= 2, 'the big commit spans several packs');
  const check = tmp('history-crash-check-');
  git(check, 'init', '-q');
  for (const { path: pack } of stored)
    execFileSync('git', ['index-pack', '--stdin'], { cwd: check, env: gitEnv, input: fs.readFileSync(pack),
                                                     maxBuffer: 1 << 20 });
  const packed = new Set(git(check, 'cat-file', '--batch-all-objects', '--batch-check=%(objectname)').split('\n'));
  for (const line of git(repo, 'rev-list', '--objects', 'HEAD').trim().split('\n')) {
    const [id, where = ''] = line.split(' ');
    assert.ok(packed.has(id), `${id} ${where} was never completed`);
  }
  assert.equal(sqlite(base, 'SELECT count(*), sum(done), count(batch_id) FROM h_commit'), '3|3|0');
  // Only the killed process's cycle directory is left behind.
  assert.ok(fs.readdirSync(path.join(base, 'codebases', HYPHENATED, 'staging')).length <= 1);
});
