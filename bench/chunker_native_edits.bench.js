'use strict';
// Long runs of one-character edits through applyingChanges (typing, a
// replace-all): 1k, 10k and 100k edits on a 27-byte and a 270 KB text. The
// time should grow linearly with the number of edits and hardly with the
// text. Each applyingChanges also parses its result; that parse is timed on
// its own (parseFile of the same text) and shown beside.
//
//   node bench/chunker_native_edits.bench.js [rounds]
const path = require('node:path');
const { performance } = require('node:perf_hooks');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { ChunkerRouter } = require(path.join(buildDir, 'chunker_native.node'));
const rounds = Number(process.argv[2] ?? 3);

// 27 bytes of UTF-8 with a two-byte and a four-byte character.
const LINE = 'let a="é";// 😀 x += 1;\n';
const texts = [['27 B', LINE], ['270 KB', LINE.repeat(10000)]];

function median(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// One-character insertions at pseudo-random UTF-16 offsets; every insertion
// adds one code unit (an offset inside a surrogate pair inserts before it).
function insertions(length, count) {
  let seed = 17;
  const changes = new Array(count);
  for (let i = 0; i < count; i++) {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    changes[i] = { text: 'abc'[i % 3], rangeOffset: seed % (length + i + 1), rangeLength: 0 };
  }
  return changes;
}

async function timed(fn) {
  const start = performance.now();
  const result = await fn();
  return [performance.now() - start, result];
}

(async () => {
  const router = new ChunkerRouter({ maxSize: 2 });
  console.log(`text    edits    applyingChanges   parse of result   edits alone (difference)`);
  for (const [name, text] of texts) {
    const tree = await router.parseFile('txt', 'bench.txt', text);
    for (const count of [1000, 10000, 100000]) {
      const changes = insertions(text.length, count);
      const edit = [];
      const parse = [];
      let edited;
      for (let r = 0; r < rounds; r++) {
        let ms;
        [ms, edited] = await timed(() => tree.applyingChanges(changes, router));
        edit.push(ms);
      }
      const contents = edited.contents;
      if (contents.length !== text.length + count) throw new Error('an edit went missing');
      for (let r = 0; r < rounds; r++) parse.push((await timed(() => router.parseFile('txt', 'bench.txt', contents)))[0]);
      const e = median(edit);
      const p = median(parse);
      console.log(`${name.padEnd(7)} ${String(count).padStart(6)}   ${e.toFixed(1).padStart(10)} ms   ` +
        `${p.toFixed(1).padStart(10)} ms   ${(e - p).toFixed(1).padStart(10)} ms`);
    }
  }
})();
