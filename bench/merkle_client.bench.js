'use strict';
// MerkleClient through JavaScript on a large repository: build(false) time,
// the latency of getAllFiles, getTreeStructure and getSimhash beside
// `git ls-files -z` in the same run, the lock hold time of the reads
// (measured as the delay they add to a concurrent getNumEmbeddableFiles),
// and the cost of onDidChange on the JavaScript thread. Usage:
//   node bench/merkle_client.bench.js <repository> [runs]
// (bench/merkle_client_bench.sh runs it beside the tree's own construction).
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { MerkleClient } = require(path.join(buildDir, 'workspace_native.node'));
const repository = require('node:fs').realpathSync(process.argv[2]);
const runs = Number(process.argv[3] ?? 5);

const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function timed(fn) {
  const t0 = process.hrtime.bigint();
  const value = await fn();
  return [ms(t0), value];
}

(async () => {
  const client = new MerkleClient({ ws: repository });
  const builds = [];
  for (let i = 0; i < 2; i++) builds.push((await timed(() => client.build(false, { maxNumFiles: 10000000 })))[0]);
  console.log(`build(false): ${builds.map((t) => t.toFixed(0)).join(', ')} ms`);

  const rows = {};
  const record = (name, t) => (rows[name] ??= []).push(t);
  for (let r = 0; r < runs; r++) {
    const [lsFiles, out] = await timed(() => execFileSync('git', ['-C', repository, 'ls-files', '-z'], { maxBuffer: 1 << 30 }));
    record('git ls-files -z', lsFiles);
    const [all, files] = await timed(() => client.getAllFiles());
    record('getAllFiles', all);
    record('getTreeStructure', (await timed(() => client.getTreeStructure()))[0]);
    record('getSimhash', (await timed(() => client.getSimhash()))[0]);
    // Lock hold: a tiny read started right after a big one waits for it.
    const big = client.getTreeStructure();
    const [held] = await timed(() => client.getNumEmbeddableFiles());
    await big;
    record('count behind getTreeStructure', held);
    if (r === 0) console.log(`files: ${files.length} (git ls-files: ${out.toString().split('\0').length - 1})`);
  }
  for (const [name, times] of Object.entries(rows)) console.log(`${name}: median ${median(times).toFixed(1)} ms`);

  const events = 100000;
  const target = path.join(repository, 'Makefile');
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < events; i++) client.onDidChange(target);
  console.log(`onDidChange: ${((ms(t0) * 1000) / events).toFixed(2)} µs per call on the JavaScript thread`);
  await client.build(true, { maxNumFiles: 10000000 });
  client.dispose();
})();
