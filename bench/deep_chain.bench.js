'use strict';
// Memory of a deep directory chain (one directory and one small file per
// level, names of one letter): the peak resident memory above the process's
// idle level during `MerkleClient.build`, `GitGraph.getBfsPaths(100000)` and
// `CodebaseSnapshotClient.addCodebase`, each in a fresh node process, and
// the resident memory after seven Merkle clients built and disposed in turn
// (without forcing a garbage collection). Walks stop where a path reaches the
// system's limit (4,096 bytes), about 2,000 levels down. Usage:
//   node bench/deep_chain.bench.js [depth]    (default 5000)
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const modulePath = path.join(buildDir, 'workspace_native.node');

const status = () => fs.readFileSync('/proc/self/status', 'utf8');
const mib = (field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status())[1]) / 1024;
// Resets the peak (VmHWM) to the current resident size.
const resetPeak = () => fs.writeFileSync('/proc/self/clear_refs', '5');

async function measure(op, root) {
  const native = require(modulePath);
  const idle = mib('VmRSS');
  resetPeak();
  const t0 = process.hrtime.bigint();
  let detail = '';
  if (op === 'merkle') {
    const client = new native.MerkleClient({ ws: root });
    await client.build(false, { maxNumFiles: 10000000 });
    detail = `${await client.getNumEmbeddableFiles()} files`;
    client.dispose();
  } else if (op === 'bfs') {
    detail = `${(await new native.GitGraph(root).getBfsPaths(100000)).length} directories`;
  } else if (op === 'snapshot') {
    const base = fs.mkdtempSync(path.join(os.tmpdir(), 'deep-chain-snapshots-'));
    const client = new native.CodebaseSnapshotClient({ snapshotsBaseDir: base }, { info() {}, error() {} });
    await client.addCodebase('deep', root, 0);
    detail = `tree ${(await client.commit('deep', 'bench')).treeId.slice(0, 12)}`;
    await client.close();
    fs.rmSync(base, { recursive: true, force: true });
  } else if (op === 'seven') {
    const after = [];
    for (let i = 0; i < 7; i++) {
      let client = new native.MerkleClient({ ws: root });
      await client.build(false, { maxNumFiles: 10000000 });
      client.dispose();
      client = null;
      after.push((mib('VmRSS') - idle).toFixed(0));
    }
    detail = `above idle after each: ${after.join(', ')} MiB`;
  }
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  console.log(JSON.stringify({ op, idle, peak: mib('VmHWM') - idle, end: mib('VmRSS') - idle, ms, detail }));
}

function makeChain(depth) {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'deep-chain-bench-')));
  const cwd = process.cwd();
  process.chdir(root);
  for (let i = 0; i < depth; i++) {
    fs.mkdirSync('d');
    process.chdir('d');
    fs.writeFileSync('f', `level ${i + 1}\n`);
  }
  process.chdir(cwd);
  execFileSync('git', ['-C', root, 'init', '-q']);
  fs.writeFileSync(path.join(root, 'top.txt'), 'top\n');
  execFileSync('git', ['-C', root, 'add', 'top.txt']);
  execFileSync('git', ['-C', root, '-c', 'user.email=b@b', '-c', 'user.name=b', 'commit', '-qm', 'top']);
  return root;
}

if (process.argv[2] === '--op') {
  measure(process.argv[3], process.argv[4]);
} else {
  const depth = Number(process.argv[2] ?? 5000);
  const root = makeChain(depth);
  try {
    console.log(`chain of ${depth} levels; load: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
    const rows = [
      ['MerkleClient.build', 'merkle', 100],
      ['getBfsPaths(100000)', 'bfs', 100],
      ['addCodebase + commit', 'snapshot', 100],
      ['seven Merkle clients', 'seven', 50],
    ];
    for (const [name, op, limit] of rows) {
      const run = spawnSync(process.execPath, [__filename, '--op', op, root], { encoding: 'utf8' });
      if (run.status !== 0) throw new Error(`${op} failed: ${run.stderr}`);
      const r = JSON.parse(run.stdout.trim().split('\n').at(-1));
      const figure = op === 'seven' ? `${r.end.toFixed(0)} MiB above idle at the end` : `peak ${r.peak.toFixed(0)} MiB above idle`;
      console.log(`${name.padEnd(22)} ${figure} (goal under ${limit}); ${r.ms.toFixed(0)} ms; ${r.detail}`);
    }
  } finally {
    execFileSync('rm', ['-rf', root]);
  }
}
