'use strict';
// MerkleClient.build(false) on a deep directory chain beside a flat tree of
// the same files, alternating, in the same run: the chain has one directory
// and one small file per level (one-letter names); the flat tree has as many
// directories, side by side under its root, each with the same file the
// chain's build records at that level. The chain's build stops where a path
// reaches the system's limit (4,096 bytes), about 2,000 levels down, so the
// flat tree gets the number of files the chain's build records. Medians of
// several runs, with the process's CPU time per build. Usage:
//   node bench/merkle_deep_chain.bench.js [depth] [runs]    (default 2500 7)
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { MerkleClient } = require(path.join(buildDir, 'workspace_native.node'));
const depth = Number(process.argv[2] ?? 2500);
const runs = Number(process.argv[3] ?? 7);

const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const cpuMs = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1000;
};
const load = () => os.loadavg().map((l) => l.toFixed(1)).join(' ');

function makeChain(root) {
  const cwd = process.cwd();
  process.chdir(root);
  try {
    for (let i = 0; i < depth; i++) {
      fs.mkdirSync('d');
      process.chdir('d');
      fs.writeFileSync('f', `level ${i + 1}\n`);
    }
  } finally {
    process.chdir(cwd);
  }
}

function makeFlat(root, files) {
  const width = String(files).length;
  for (let i = 0; i < files; i++) {
    const dir = path.join(root, `d${String(i + 1).padStart(width, '0')}`);
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'f'), `level ${i + 1}\n`);
  }
}

async function build(client) {
  const c0 = cpuMs();
  const t0 = process.hrtime.bigint();
  await client.build(false, { maxNumFiles: 10000000 });
  return { ms: ms(t0), cpu: cpuMs() - c0 };
}

(async () => {
  const base = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'merkle-deep-chain-')));
  const chainRoot = path.join(base, 'c');
  const flatRoot = path.join(base, 'flat');
  fs.mkdirSync(chainRoot);
  fs.mkdirSync(flatRoot);
  try {
    makeChain(chainRoot);
    const chain = new MerkleClient({ ws: chainRoot });
    await build(chain); // warms the page cache
    const files = await chain.getNumEmbeddableFiles();
    makeFlat(flatRoot, files);
    const flat = new MerkleClient({ ws: flatRoot });
    await build(flat);
    if ((await flat.getNumEmbeddableFiles()) !== files) throw new Error('the flat tree records other files');
    const times = { chain: [], flat: [] };
    for (let r = 0; r < runs; r++) {
      times.chain.push(await build(chain));
      times.flat.push(await build(flat));
    }
    chain.dispose();
    flat.dispose();
    const figure = (xs) => `${median(xs.map((x) => x.ms)).toFixed(0)} ms (CPU ${median(xs.map((x) => x.cpu)).toFixed(0)} ms)`;
    const ratio = median(times.chain.map((x) => x.ms)) / median(times.flat.map((x) => x.ms));
    console.log(`chain of ${depth} levels, ${files} files recorded; load: ${load()}`);
    console.log(`MerkleClient.build: chain ${figure(times.chain)}, flat tree of the same files ${figure(times.flat)}: ` +
      `${ratio.toFixed(2)}x (goal at most 2x)`);
    console.log(`runs: chain ${times.chain.map((x) => x.ms.toFixed(0)).join(', ')}; ` +
      `flat ${times.flat.map((x) => x.ms.toFixed(0)).join(', ')}`);
  } finally {
    // Node's own recursive removal runs out of stack on such a chain.
    execFileSync('rm', ['-rf', base]);
  }
})();
