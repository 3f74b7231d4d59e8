'use strict';
// MerkleClient.build(false) on a repository beside `sha256sum` over the same
// files through `xargs -0 -P16` (the files the tree lists), alternating, in
// the same run; medians of several runs, with the CPU time of the build.
// Usage:
//   node bench/merkle_build.bench.js [repository] [runs]
// Without a repository: the corpus that ../shared/bench/linux-corpus.sh prints.
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { MerkleClient } = require(path.join(buildDir, 'workspace_native.node'));
const corpus = () =>
  execFileSync(path.join(__dirname, '..', '..', 'shared', 'bench', 'linux-corpus.sh'), { encoding: 'utf8' })
    .trim().split('\n').at(-1);
const repository = fs.realpathSync(process.argv[2] ?? corpus());
const runs = Number(process.argv[3] ?? 5);

const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const cpuMs = () => {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1000;
};

(async () => {
  const client = new MerkleClient({ ws: repository });
  await client.build(false, { maxNumFiles: 10000000 }); // warms the page cache
  const files = await client.getAllFiles();
  const list = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'merkle-build-bench-')), 'files');
  fs.writeFileSync(list, files.join('\0') + '\0');
  const builds = [];
  const cpu = [];
  const peer = [];
  for (let r = 0; r < runs; r++) {
    const c0 = cpuMs();
    const t0 = process.hrtime.bigint();
    await client.build(false, { maxNumFiles: 10000000 });
    builds.push(ms(t0));
    cpu.push(cpuMs() - c0);
    const t1 = process.hrtime.bigint();
    const sum = spawnSync('sh', ['-c', `xargs -0 -P16 -n 256 sha256sum < '${list}' > /dev/null`]);
    if (sum.status !== 0) throw new Error(`sha256sum failed: ${sum.stderr}`);
    peer.push(ms(t1));
  }
  client.dispose();
  fs.rmSync(path.dirname(list), { recursive: true, force: true });
  const [a, b] = [median(builds), median(peer)];
  console.log(`${repository}: ${files.length} files; load: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  console.log(`MerkleClient.build ${a.toFixed(0)} ms (CPU ${median(cpu).toFixed(0)} ms), ` +
    `sha256sum -P16 ${b.toFixed(0)} ms: ${(a / b).toFixed(2)}x (goal at most 1.3x)`);
  console.log(`runs: build ${builds.map((t) => t.toFixed(0)).join(', ')}; sha256sum ${peer.map((t) => t.toFixed(0)).join(', ')}`);
})();
