'use strict';
// The git processes the module starts end with the host: a host whose calls
// are waiting on git exits (process.exit) or is killed, and none of its git
// children may live on under another parent. The git on the host's PATH is a
// stand-in that records its pid and then waits for ever on a FIFO of the
// test's own (nothing is planted in the repository). A varnoctl build ends
// with the worker environment whose client started it, the host living on.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { waitUntil } = require('./wait_until');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const modulePath = path.join(buildDir, 'workspace_native.node');

const created = [];
const recorded = [];
process.on('exit', () => {
  // A failing run leaves no stand-in behind.
  for (const pid of recorded) try { process.kill(pid, 'SIGKILL'); } catch {}
  created.forEach((d) => fs.rmSync(d, { recursive: true, force: true }));
});

const gitEnv = {
  ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@t',
  GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@t', HOME: os.tmpdir(),
};
const git = (cwd, ...args) => execFileSync('git', args, { cwd, env: gitEnv, encoding: 'utf8' }).trim();

function scratch(prefix) {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  created.push(dir);
  return dir;
}

// A repository with two commits and a change in the working tree.
function repository() {
  const dir = scratch('children-exit-repo-');
  git(dir, 'init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'one\n');
  git(dir, 'add', '.');
  git(dir, 'commit', '-qm', 'first');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'two\n');
  git(dir, 'commit', '-qam', 'second');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'three\n');
  return dir;
}

// A directory holding a `git` that appends its pid to `pids` and never ends.
function stallingGit() {
  const dir = scratch('children-exit-bin-');
  const hold = path.join(dir, 'hold');
  execFileSync('mkfifo', [hold]);
  const pids = path.join(dir, 'pids');
  fs.writeFileSync(pids, '');
  fs.writeFileSync(path.join(dir, 'git'),
    `#!/bin/sh\necho $$ >> '${pids}'\nexec 3<> '${hold}'\nread -r never <&3\n`, { mode: 0o755 });
  return { dir, pids };
}

const readPids = (file) => fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map(Number);

// Gone, or ended and waiting for its new parent to reap it.
function ended(pid) {
  let stat;
  try { stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8'); } catch { return true; }
  return stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z');
}

const HOST = `
const [modulePath, dir, head, base] = process.argv.slice(1);
const { GitGraph, LocalTolmekContext } = require(modulePath);
const graph = new GitGraph(dir);
const ctx = new LocalTolmekContext(dir);
const calls = [
  () => graph.getRelevantPaths(['a.txt'], 10, 10),
  () => ctx.inEditorContext({ kind: 'workingTree' }),
  () => ctx.inEditorChangedFiles({ kind: 'workingTree' }),
  () => ctx.inEditorChangedFiles({ kind: 'branch', headSha: head, baseSha: base }),
  () => ctx.inEditorContext({ kind: 'singleCommit', headSha: head }),
];
for (let round = 0; round < 4; round++) for (const call of calls) call().catch(() => {});
process.stdin.on('data', () => process.exit(0));
`;

test('git children end with a host that exits or is killed while they run', async () => {
  const dir = repository();
  const head = git(dir, 'rev-parse', 'HEAD');
  const base = git(dir, 'rev-parse', 'HEAD~1');
  for (const ending of ['exit', 'SIGKILL']) {
    const stand = stallingGit();
    const host = spawn(process.execPath, ['-e', HOST, modulePath, dir, head, base], {
      env: { ...process.env, PATH: `${stand.dir}:${process.env.PATH}` },
      stdio: ['pipe', 'ignore', 'pipe'],
    });
    let stderr = '';
    host.stderr.on('data', (d) => { stderr += d; });
    const closed = new Promise((resolve) => host.on('close', (status, signal) => resolve({ status, signal })));
    // Every call class has a git of its own waiting.
    await waitUntil(`${ending}: git started by the host's calls`, () => readPids(stand.pids).length >= 5);
    if (ending === 'exit') host.stdin.end('exit\n');
    else host.kill('SIGKILL');
    const end = await closed;
    assert.deepEqual(end, ending === 'exit' ? { status: 0, signal: null } : { status: null, signal: 'SIGKILL' }, stderr);
    const pids = readPids(stand.pids);
    recorded.push(...pids);
    await waitUntil(`${ending}: every git of the host ended (${pids})`, () => pids.every(ended));
  }
});

// A worker's GrepClient builds its index with a varnoctl that never ends;
// the worker ends while the host lives on.
const WORKER_HOST = `
const { Worker } = require('node:worker_threads');
const [modulePath, dir, varnoctlPath] = process.argv.slice(1);
const worker = new Worker(\`
  const { workerData } = require('node:worker_threads');
  const { GrepClient } = require(workerData.modulePath);
  new GrepClient([{ path: workerData.dir }], { varnoctlPath: workerData.varnoctlPath }, { info() {}, error() {} });
  setInterval(() => {}, 1000);
\`, { eval: true, workerData: { modulePath, dir, varnoctlPath } });
process.stdin.once('data', () => worker.terminate().then(() => console.log('terminated')));
process.stdin.on('end', () => process.exit(0));
`;

test('a varnoctl build ends with the worker environment that started it', async () => {
  const dir = repository();
  const stand = stallingGit();
  const varnoctl = path.join(stand.dir, 'varnoctl');
  fs.renameSync(path.join(stand.dir, 'git'), varnoctl);
  const host = spawn(process.execPath, ['-e', WORKER_HOST, modulePath, dir, varnoctl], { stdio: ['pipe', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  host.stdout.on('data', (d) => { stdout += d; });
  host.stderr.on('data', (d) => { stderr += d; });
  const closed = new Promise((resolve) => host.on('close', (status, signal) => resolve({ status, signal })));
  try {
    await waitUntil('varnoctl started by the worker\'s client', () => readPids(stand.pids).length >= 1);
    const pids = readPids(stand.pids);
    recorded.push(...pids);
    host.stdin.write('end\n');
    await waitUntil(`the worker ended (${stderr})`, () => stdout.includes('terminated'));
    await waitUntil(`varnoctl ended with the worker (${pids})`, () => pids.every(ended));
    assert.equal(host.exitCode, null, 'the host lives on');
  } finally {
    host.stdin.end();
  }
  assert.deepEqual(await closed, { status: 0, signal: null }, stderr);
});
