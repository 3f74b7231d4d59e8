'use strict';
// One edit applied to a 10 MB file with applyingChanges, against parsing the
// same text from scratch. The edit copies only the rope pieces it touches, so
// it should cost what the re-parse costs, and the process should grow by far
// less than the file's size per edited tree kept.
//
//   node --expose-gc bench/chunker_native_edit.bench.js [rounds]
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { ChunkerRouter } = require(path.join(buildDir, 'chunker_native.node'));
const rounds = Number(process.argv[2] ?? 5);

// Indented text in the fallback grammar. At 10 MB a parse may run into the
// one-second limit and give a tree without chunks; both sides pay that alike.
const line = (i) => `section ${i}\n    item ${i} with some words\n        detail ${i}\n`;
let text = '';
for (let i = 0; text.length < 10e6; i++) text += line(i);

function median(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

const gc = global.gc ?? (() => {});

(async () => {
  const router = new ChunkerRouter({ maxSize: 2 });
  const parseTimes = [];
  let tree;
  for (let r = 0; r < rounds; r++) {
    const start = performance.now();
    tree = await router.parseFile('txt', 'big.txt', text);
    parseTimes.push(performance.now() - start);
  }
  const editTimes = [];
  const mid = Math.floor(text.length / 2);
  for (let r = 0; r < rounds; r++) {
    const start = performance.now();
    await tree.applyingChanges([{ text: `edit ${r}\n`, rangeOffset: mid, rangeLength: 4 }], router);
    editTimes.push(performance.now() - start);
  }
  gc();
  const before = process.memoryUsage().rss;
  const kept = [];
  for (let r = 0; r < rounds; r++) {
    kept.push(await tree.applyingChanges([{ text: 'x', rangeOffset: mid + r, rangeLength: 1 }], router));
  }
  gc();
  const growth = (process.memoryUsage().rss - before) / rounds;
  console.log(`text ${(Buffer.byteLength(text) / 1e6).toFixed(1)} MB`);
  console.log(`parseFile median ${median(parseTimes).toFixed(1)} ms`);
  console.log(`applyingChanges (one edit) median ${median(editTimes).toFixed(1)} ms`);
  console.log(`resident growth per edited tree kept: ${(growth / 1e6).toFixed(2)} MB (${kept.length} kept)`);
})();
