'use strict';
// Whole-machine process scan against `ps -e`, measured in the same run.
//
//   node bench/proclist_scan.bench.js [iterations]
//
// The scan is timed from the call to the settled promise. ps is timed as a
// child process; the cost of starting any child (/bin/true) is measured too
// and subtracted, so the ratio compares ps's own work with the scan's.
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { performance } = require('node:perf_hooks');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { proclist_native_scan_async: scan } = require(path.join(buildDir, 'proclist_native.node'));
const iterations = Number(process.argv[2] ?? 200);

function stats(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const pick = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: pick(0.5), p10: pick(0.1), p90: pick(0.9) };
}

async function timeScan(roots) {
  const samples = [];
  let count = 0;
  for (let i = 0; i < iterations; i++) {
    const start = performance.now();
    count = (await scan(roots)).length;
    samples.push(performance.now() - start);
  }
  return { ...stats(samples), count };
}

function timeChild(command, args) {
  const samples = [];
  let lines = 0;
  for (let i = 0; i < iterations; i++) {
    const start = performance.now();
    const out = spawnSync(command, args, { encoding: 'utf8' });
    samples.push(performance.now() - start);
    if (out.status !== 0) throw new Error(`${command} failed: ${out.stderr}`);
    lines = out.stdout.split('\n').filter(Boolean).length - 1;
  }
  return { ...stats(samples), count: lines };
}

(async () => {
  await scan([1]); // warm up the module and the page cache
  const spawnOnly = timeChild('/bin/true', []);
  const ps = timeChild('ps', ['-e']);
  const root1 = await timeScan([1]);
  const everything = await timeScan([1, 2]); // user processes and kernel threads
  const fmt = (ms) => `${ms.toFixed(3)} ms`;
  const row = (label, s) =>
    console.log(`${label.padEnd(34)} median ${fmt(s.median)}  p10 ${fmt(s.p10)}  p90 ${fmt(s.p90)}  (${s.count} processes)`);
  console.log(`${iterations} iterations each`);
  row('spawn /bin/true (child start-up)', { ...spawnOnly, count: 0 });
  row('ps -e', ps);
  row('proclist scan [1]', root1);
  row('proclist scan [1, 2]', everything);
  const psWork = ps.median - spawnOnly.median;
  console.log(`ps -e without child start-up: ${fmt(psWork)}`);
  console.log(`scan [1] / ps -e: ${(root1.median / ps.median).toFixed(3)} ` +
    `(against ps's own work: ${(root1.median / psWork).toFixed(3)}); goal <= 0.2`);
  console.log(`scan [1, 2] / ps -e: ${(everything.median / ps.median).toFixed(3)} ` +
    `(against ps's own work: ${(everything.median / psWork).toFixed(3)})`);
})();
