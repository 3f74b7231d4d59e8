'use strict';
// CodebaseSnapshotClient through JavaScript: `commitAll` over N small
// repositories beside N sequential `commit` calls of the same codebases
// (goal: commitAll <= 0.25x), each round after one changed file per
// codebase; and, given a repository, `generatePackfile` of its first
// snapshot beside `git pack-objects --window=0 --threads=1` over the same
// object list (goal <= 1.5x, same object count). Usage:
//   node bench/snapshot_client.bench.js [repositories=20] [rounds=10] [large repository]
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { CodebaseSnapshotClient } = require(path.join(buildDir, 'workspace_native.node'));
const count = Number(process.argv[2] ?? 20);
const rounds = Number(process.argv[3] ?? 10);
const runs = 5;
const large = process.argv[4] && fs.realpathSync(process.argv[4]);

const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const git = (dir, ...args) => execFileSync('git', ['-C', dir, '-c', 'user.email=b@b', '-c', 'user.name=b', ...args]);

async function commitAllBeside(dir) {
  const client = new CodebaseSnapshotClient({ snapshotsBaseDir: path.join(dir, 'snapshots') }, { info() {}, error() {} });
  const roots = [];
  for (let i = 0; i < count; i++) {
    const root = path.join(dir, `repo-${i}`);
    fs.mkdirSync(root);
    for (let f = 0; f < 50; f++) fs.writeFileSync(path.join(root, `f${f}.txt`), `file ${f} of ${i}\n`.repeat(20));
    git(root, 'init', '-q');
    git(root, 'add', '-A');
    git(root, 'commit', '-qm', 'init');
    await client.addCodebase(`c${i}`, root, 0);
    roots.push(root);
  }
  const touch = (round) => {
    for (const root of roots) {
      const file = path.join(root, 'f0.txt');
      fs.writeFileSync(file, `round ${round}\n`);
      client.recordChanges([{ path: file }]);
    }
  };
  const all = [];
  const sequential = [];
  for (let r = 0; r < rounds; r++) {
    touch(2 * r);
    let t0 = process.hrtime.bigint();
    await client.commitAll('dorvil-snapshot');
    all.push(ms(t0));
    touch(2 * r + 1);
    t0 = process.hrtime.bigint();
    for (let i = 0; i < count; i++) await client.commit(`c${i}`, 'dorvil-snapshot');
    sequential.push(ms(t0));
  }
  const a = median(all);
  const s = median(sequential);
  console.log(`commitAll over ${count} repositories: ${a.toFixed(1)} ms; ${count} sequential commits: ${s.toFixed(1)} ms;` +
              ` ratio ${(a / s).toFixed(2)} (goal <= 0.25)`);
  await client.close();
}

async function packfileBeside(dir) {
  const client = new CodebaseSnapshotClient({ snapshotsBaseDir: path.join(dir, 'snapshots-large') }, { info() {}, error() {} });
  let t0 = process.hrtime.bigint();
  await client.addCodebase('large', large, 0);
  console.log(`first snapshot of ${large}: ${ms(t0).toFixed(0)} ms`);
  // The first generation waits for the worker's start-up maintenance; the
  // median of the later ones is the figure.
  const times = [];
  let pack;
  for (let r = 0; r < runs + 1; r++) {
    if (pack) await client.cleanupPackfile('large', pack.path);
    t0 = process.hrtime.bigint();
    pack = await client.generatePackfile('large');
    times.push(ms(t0));
  }
  const ours = median(times.slice(1));
  const shadow = path.join(dir, 'snapshots-large', 'codebases', 'large');
  const idx = pack.path.replace(/\.pack$/, '.idx');
  const ids = execFileSync('git', ['show-index'], { input: fs.readFileSync(idx), maxBuffer: 1 << 30 }).toString()
    .trim().split('\n').map((l) => l.split(' ')[1]);
  const list = path.join(dir, 'objects.txt');
  fs.writeFileSync(list, ids.join('\n') + '\n');
  // git reads the objects through alternates: the shadow store, the shared
  // blob stores and the repository's own objects.
  const peerRepo = path.join(dir, 'peer.git');
  execFileSync('git', ['init', '-q', '--bare', peerRepo]);
  const roots = path.join(dir, 'snapshots-large', 'roots');
  const alternates = [path.join(shadow, 'objects'), path.join(large, '.git', 'objects'),
    ...fs.readdirSync(roots).map((r) => path.join(roots, r, 'objects'))];
  fs.writeFileSync(path.join(peerRepo, 'objects', 'info', 'alternates'), alternates.join('\n') + '\n');
  const peers = [];
  for (let r = 0; r < runs; r++) {
    t0 = process.hrtime.bigint();
    execFileSync('sh', ['-c', `git --git-dir=${peerRepo} pack-objects --window=0 --threads=1 ${path.join(dir, 'peer')} < ${list} > /dev/null`]);
    peers.push(ms(t0));
  }
  const peer = median(peers);
  console.log(`generatePackfile (first ${times[0].toFixed(0)} ms), median: ${ours.toFixed(0)} ms, ${ids.length} objects; git pack-objects --window=0 --threads=1:` +
              ` ${peer.toFixed(0)} ms; ratio ${(ours / peer).toFixed(2)} (goal <= 1.5)`);
  await client.close();
}

(async () => {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'snapshot-client-bench-')));
  try {
    await commitAllBeside(dir);
    if (large) await packfileBeside(dir);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
})().catch((e) => { console.error(e); process.exit(1); });
