'use strict';
// Each module loaded only in worker threads that end in the middle of a call,
// by terminate() from outside and by process.exit() from inside: the host
// process must live on. Each case runs in a child process that never loads
// the module on its main thread, so the worker's environment is the last one.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const ROUNDS = 50;

// The host: starts `rounds` workers one after another, each running `body`
// (which gets `module` and calls `started()` once calls are in flight), and
// ends each one `mode`-wise a few milliseconds later.
const HOST = `
const { Worker } = require('node:worker_threads');
const [body, modulePath, mode, rounds] = process.argv.slice(1);
const source = \`
  const { parentPort, workerData } = require('node:worker_threads');
  const module = require(workerData.modulePath);
  const started = () => {
    parentPort.postMessage('started');
    if (workerData.selfExit) setTimeout(() => process.exit(0), workerData.delay);
  };
  \${body}
\`;
(async () => {
  for (let i = 0; i < Number(rounds); i++) {
    const delay = i % 7;
    const worker = new Worker(source, { eval: true, workerData: { modulePath, selfExit: mode === 'exit', delay } });
    await new Promise((resolve, reject) => {
      worker.on('message', () => { if (mode === 'terminate') setTimeout(() => worker.terminate(), delay); });
      worker.on('error', reject);
      worker.on('exit', resolve);
    });
  }
  console.log('survived');
})().catch((e) => { console.error(e); process.exit(1); });
`;

function runHost(body, modulePath, mode) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', HOST, body, modulePath, mode, String(ROUNDS)], { timeout: 120000 });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (status, signal) => resolve({ mode, status, signal, stdout, stderr }));
  });
}

// Both ways of ending run side by side, each in its own host.
async function endWorkersMidCall(moduleName, body) {
  const modulePath = path.join(buildDir, moduleName);
  const runs = await Promise.all(['terminate', 'exit'].map((mode) => runHost(body, modulePath, mode)));
  for (const run of runs) {
    assert.equal(run.signal, null, `${run.mode}: the host died by ${run.signal}\n${run.stderr}`);
    assert.equal(run.status, 0, `${run.mode}: the host exited with ${run.status}\n${run.stderr}`);
    assert.equal(run.stdout.trim(), 'survived');
  }
}

test('chunker_native: a worker ends while its parses run', async () => {
  await endWorkersMidCall('chunker_native.node', `
    const router = new module.ChunkerRouter({ maxSize: 4 });
    for (let i = 0; i < 2; i++) router.parseFile('ts', 'slow.ts', '('.repeat(200000)).catch(() => {});
    router.parseFile('py', 'small.py', 'x = 1\\n').then(started, started);
  `);
});

test('proclist_native: a worker ends while its scans settle', async () => {
  await endWorkersMidCall('proclist_native.node', `
    // Keeps several scans in flight: each settlement starts the next one.
    const again = () => module.proclist_native_scan_async([1]).then(again, again);
    for (let i = 0; i < 4; i++) again();
    module.proclist_native_scan_async([process.pid]).then(started, started);
  `);
});

test('napi_bridge promises: a worker ends while bodies on the shared runtime settle', async () => {
  await endWorkersMidCall('napi_bridge_probe.node', `
    const again = () => module.asyncValue('blocking', 'x').then(again, again);
    for (let i = 0; i < 8; i++) again();
    module.asyncValue('ok', 'first').then(started, started);
  `);
});

test('workspace_native: a worker ends while its queries, streams and index build run', async (t) => {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'worker-teardown-')));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  for (let i = 0; i < 40; i++) fs.writeFileSync(path.join(root, `f${i}.txt`), `foo line ${i}\nbar\n`);
  const git = (...args) => execFileSync('git', ['-C', root, '-c', 'user.email=t@t', '-c', 'user.name=t', ...args]);
  git('init', '-q');
  git('add', '-A');
  git('commit', '-qm', 'fixture');
  await endWorkersMidCall('workspace_native.node', `
    const root = ${JSON.stringify(root)};
    const client = new module.GrepClient([{ path: root }], {}, { info() {}, error() {} });
    const again = () => client.query([root], 'foo', {}).then(again, again);
    for (let i = 0; i < 4; i++) again();
    client.queryWithCallback(root, 'foo', {}, () => {});
    client.getWorkspaceStatuses().then(started, started);
  `);
});

test('workspace_native: a worker ends while Merkle builds, refreshes and reads run', async (t) => {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'worker-teardown-merkle-')));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  for (let i = 0; i < 200; i++) fs.writeFileSync(path.join(root, `f${i}.txt`), `content ${i}\n`.repeat(50));
  await endWorkersMidCall('workspace_native.node', `
    const root = ${JSON.stringify(root)};
    const client = new module.MerkleClient({ ws: root });
    const config = { maxNumFiles: 100000 };
    const refresh = () => {
      client.onDidChange(root + '/f1.txt');
      client.build(true, config).then(refresh, refresh);
    };
    refresh();
    const again = () => client.getAllFiles().then(again, again);
    for (let i = 0; i < 2; i++) again();
    client.build(false, config).then(started, started);
  `);
});

test('workspace_native: a worker ends while history cycles run', async (t) => {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'worker-teardown-history-')));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const repo = path.join(root, 'repo');
  fs.mkdirSync(repo);
  for (let i = 0; i < 20; i++) fs.writeFileSync(path.join(repo, `f${i}.txt`), `content ${i}\n`.repeat(50));
  const git = (...args) => execFileSync('git', ['-C', repo, '-c', 'user.email=t@t', '-c', 'user.name=t', ...args]);
  git('init', '-q');
  git('add', '-A');
  git('commit', '-qm', 'fixture');
  // Nothing listens on the port: each upload fails at once and the next
  // cycle starts, so computes, calls and settlements overlap the teardown.
  // Each host has a store of its own: the other host's cycles, one write
  // transaction after another, could keep a new session from the database
  // for longer than its busy timeout on a busy machine.
  await endWorkersMidCall('workspace_native.node', `
    const base = ${JSON.stringify(path.join(root, 'base'))} + (workerData.selfExit ? '-exit' : '-terminate');
    const session = new module.GitHistorySession({ snapshotsBaseDir: base,
      rpcBaseUrl: 'http://127.0.0.1:9/', authToken: 't', requestHeaders: {} });
    const again = () => session.runCycle('0123456789abcdef0123456789abcdef', ${JSON.stringify(repo)}).then(again, again);
    for (let i = 0; i < 3; i++) again();
    session.runCycle('0123456789abcdef0123456789abcdef', ${JSON.stringify(repo)}).then(started, started);
  `);
});

test('workspace_native: a worker ends while its snapshot client commits and packs', async (t) => {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'worker-teardown-snapshot-')));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const root = path.join(dir, 'work');
  fs.mkdirSync(root);
  for (let i = 0; i < 40; i++) fs.writeFileSync(path.join(root, `f${i}.txt`), `content ${i}\n`);
  await endWorkersMidCall('workspace_native.node', `
    // A store per host: a codebase has one snapshotter per store.
    const base = ${JSON.stringify(path.join(dir, 'snapshots'))} + (workerData.selfExit ? '-exit' : '-terminate');
    const client = new module.CodebaseSnapshotClient({ snapshotsBaseDir: base },
      { info() {}, error() {} });
    client.addCodebase('w', ${JSON.stringify(root)}, 5).then(() => {
      const again = () => client.commit('w', 'x').then(again, again);
      for (let i = 0; i < 2; i++) again();
      client.generatePackfileV2('w').then(started, started);
    }, started);
  `);
});
