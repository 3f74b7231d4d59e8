'use strict';
// 100 concurrent parseFile calls through pools of 4 parsers (and, for
// comparison, pools of 1 and 16), timed from the first call to the last
// settled promise. The files are the chunking library's TypeScript and Python
// samples, each repeated to about 40 KB, alternating between the two pools.
//
//   node bench/chunker_native_parse.bench.js [rounds]
const fs = require('node:fs');
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { ChunkerRouter } = require(path.join(buildDir, 'chunker_native.node'));
const rounds = Number(process.argv[2] ?? 10);
const CALLS = 100;

const testdata = path.join(__dirname, '..', 'components', 'tree_chunk', 'testdata');
const grow = (text) => text.repeat(Math.ceil(40000 / text.length));
const files = [
  ['ts', grow(fs.readFileSync(path.join(testdata, 'sample.ts'), 'utf8'))],
  ['py', grow(fs.readFileSync(path.join(testdata, 'sample.py'), 'utf8'))],
];

function stats(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: pick(0.5), p10: pick(0.1), p90: pick(0.9) };
}

async function batch(router) {
  const start = performance.now();
  await Promise.all(Array.from({ length: CALLS }, (_, i) => {
    const [fileType, text] = files[i % files.length];
    return router.parseFile(fileType, `f${i}.${fileType}`, text);
  }));
  return performance.now() - start;
}

async function sequential(router) {
  const start = performance.now();
  for (let i = 0; i < CALLS; i++) {
    const [fileType, text] = files[i % files.length];
    await router.parseFile(fileType, `f${i}.${fileType}`, text);
  }
  return performance.now() - start;
}

(async () => {
  const bytes = files.reduce((n, [, t]) => n + Buffer.byteLength(t), 0) * (CALLS / files.length);
  console.log(`${CALLS} parses, ${(bytes / 1e6).toFixed(1)} MB in all, ${rounds} rounds`);
  for (const maxSize of [1, 4, 16]) {
    const router = new ChunkerRouter({ maxSize });
    await batch(router);  // warm: parsers created
    const samples = [];
    for (let r = 0; r < rounds; r++) samples.push(await batch(router));
    const s = stats(samples);
    console.log(`pool ${String(maxSize).padStart(2)}: concurrent median ${s.median.toFixed(1)} ms ` +
      `(p10 ${s.p10.toFixed(1)}, p90 ${s.p90.toFixed(1)}), ${(bytes / 1e6 / (s.median / 1000)).toFixed(1)} MB/s`);
  }
  const one = new ChunkerRouter({ maxSize: 4 });
  const seq = stats(await Promise.all([sequential(one)]));
  console.log(`one at a time: ${seq.median.toFixed(1)} ms`);
})();
