'use strict';
// DiffClient beside python3-diff-match-patch in the same run:
// - a pair of 20 KB texts with scattered edits (astral characters included),
//   which finishes long before the time bound: Diff_Timeout = 0 there;
// - large pairs that refining alone would take minutes or hours on (5 MB
//   with no common line, 1 MB with no common character, a long run the
//   shorter text nearly matches at every position): diff-match-patch with
//   its default Diff_Timeout of 1 s. Each DiffClient answer is checked to
//   rebuild both texts ("Equal" chunks carry no text, so the checker finds
//   lengths for them that make both texts come out).
// Usage:
//   node bench/diff_client.bench.js [runs]
const { execFileSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { DiffClient } = require(path.join(buildDir, 'workspace_native.node'));
const runs = Number(process.argv[2] ?? 5);

let seed = 7;
const next = () => { seed = (seed * 1664525 + 1013904223) >>> 0; return seed / 2 ** 32; };

function scatteredPair() {
  const words = ['alpha', 'beta', 'gamma', 'delta', '\n', ' ', 'x', '😀', 'return', ';'];
  let a = '';
  while (a.length < 20000) a += `${words[Math.floor(next() * words.length)]} `;
  const chars = Array.from(a);
  for (let i = 0; i < 400; i++) {
    const at = Math.floor(next() * chars.length);
    if (next() < 0.5) chars.splice(at, 3);
    else chars.splice(at, 0, 'Z', 'q');
  }
  return [a, chars.join('')];
}

function lines(size, tag) {
  const out = [];
  for (let n = 0, i = 0; n < size; i++) {
    const line = `${tag} line ${i} ${Math.floor(next() * 1e9).toString(36)}\n`;
    out.push(line);
    n += line.length;
  }
  return out.join('');
}

function letters(alphabet, n) {
  let s = '';
  for (let i = 0; i < n; i++) s += alphabet[Math.floor(next() * alphabet.length)];
  return s;
}

// Whether lengths exist for the "Equal" chunks with which the chunks spell
// out `a` (equal and deleted runs) and `b` (equal and inserted runs).
function rebuilds(a, b, chunks, k = 0, i = 0, j = 0) {
  if (k === chunks.length) return i === a.length && j === b.length;
  const { diffType, text } = chunks[k];
  if (diffType === 'Delete') return a.startsWith(text, i) && rebuilds(a, b, chunks, k + 1, i + text.length, j);
  if (diffType === 'Insert') return b.startsWith(text, j) && rebuilds(a, b, chunks, k + 1, i, j + text.length);
  let common = 0;
  while (i + common < a.length && j + common < b.length && a[i + common] === b[j + common]) common++;
  // Longest first; a following edit narrows the lengths worth trying.
  const following = chunks[k + 1];
  for (let n = common; n >= 0; n--) {
    if (following && following.diffType !== 'Equal') {
      const side = following.diffType === 'Delete' ? a : b;
      const at = (following.diffType === 'Delete' ? i : j);
      const found = side.lastIndexOf(following.text, at + n);
      if (found < at) return false;
      n = found - at;
    }
    if (rebuilds(a, b, chunks, k + 1, i + n, j + n)) return true;
  }
  return false;
}

const PYTHON = `
import json, sys, time
from diff_match_patch import diff_match_patch
timeout, runs, a, b = json.load(sys.stdin)
d = diff_match_patch()
d.Diff_Timeout = timeout
start = time.perf_counter()
for _ in range(runs):
    x = d.diff_main(a, b, False)
    d.diff_cleanupSemantic(x)
    d.diff_cleanupMerge(x)
print((time.perf_counter() - start) / runs * 1000)
`;

function python(timeout, times, a, b) {
  return Number(execFileSync('/usr/bin/python3', ['-c', PYTHON],
    { input: JSON.stringify([timeout, times, a, b]), encoding: 'utf8', maxBuffer: 1 << 20 }));
}

const client = new DiffClient();
function native(a, b, times) {
  let chunks;
  let worst = 0;
  const start = process.hrtime.bigint();
  for (let i = 0; i < times; i++) {
    const t = process.hrtime.bigint();
    chunks = client.diff(a, b);
    worst = Math.max(worst, Number(process.hrtime.bigint() - t) / 1e6);
  }
  return { mean: Number(process.hrtime.bigint() - start) / 1e6 / times, worst, chunks };
}

console.log(`load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);

{
  const [a, b] = scatteredPair();
  client.diff(a, b);
  const { mean } = native(a, b, runs);
  const py = python(0, runs, a, b);
  console.log(`20 KB scattered edits: DiffClient ${mean.toFixed(1)} ms per diff, ` +
    `python3-diff-match-patch (no timeout) ${py.toFixed(1)} ms: ${(py / mean).toFixed(1)}x`);
}

const many = 'a'.repeat(1 << 20);
const large = [
  ['5 MB, no common line', lines(5e6, 'old'), lines(5e6, 'new')],
  ['1 MB, no common character', letters('abcdefgh', 1 << 20), letters('ijklmnop', 1 << 20)],
  ['2 MB run nearly matched everywhere', `c${many}${many}bc`, `${many}b`],
];
const largeRuns = Math.min(runs, 3);
for (const [name, a, b] of large) {
  const { mean, worst, chunks } = native(a, b, largeRuns);
  const ok = rebuilds(a, b, chunks);
  const py = python(1, 1, a, b);
  console.log(`${name}: DiffClient ${mean.toFixed(0)} ms per diff (worst ${worst.toFixed(0)} ms, ` +
    `${chunks.length} chunks, ${ok ? 'rebuilds both texts' : 'DOES NOT REBUILD'}), ` +
    `python3-diff-match-patch (Diff_Timeout 1 s) ${py.toFixed(0)} ms`);
  if (!ok) process.exitCode = 1;
}
console.log(`load ${os.loadavg().map((l) => l.toFixed(2)).join(' ')}`);
