'use strict';
// DiffClient on a pair of 20 KB texts with scattered edits (astral
// characters included), beside python3-diff-match-patch on the same pair in
// the same run (Diff_Timeout = 0, semantic and merge cleanup). Usage:
//   node bench/diff_client.bench.js [runs]
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { DiffClient } = require(path.join(buildDir, 'workspace_native.node'));
const runs = Number(process.argv[2] ?? 5);

let seed = 7;
const next = () => { seed = (seed * 1664525 + 1013904223) >>> 0; return seed / 2 ** 32; };
const words = ['alpha', 'beta', 'gamma', 'delta', '\n', ' ', 'x', '😀', 'return', ';'];
let a = '';
while (a.length < 20000) a += `${words[Math.floor(next() * words.length)]} `;
const chars = Array.from(a);
for (let i = 0; i < 400; i++) {
  const at = Math.floor(next() * chars.length);
  if (next() < 0.5) chars.splice(at, 3);
  else chars.splice(at, 0, 'Z', 'q');
}
const b = chars.join('');

const client = new DiffClient();
client.diff(a, b);
const start = process.hrtime.bigint();
for (let i = 0; i < runs; i++) client.diff(a, b);
const native = Number(process.hrtime.bigint() - start) / 1e6 / runs;

const python = Number(execFileSync('/usr/bin/python3', ['-c', `
import json, sys, time
from diff_match_patch import diff_match_patch
a, b = json.load(sys.stdin)
d = diff_match_patch()
d.Diff_Timeout = 0
start = time.perf_counter()
for _ in range(${runs}):
    x = d.diff_main(a, b, False)
    d.diff_cleanupSemantic(x)
    d.diff_cleanupMerge(x)
print((time.perf_counter() - start) / ${runs} * 1000)
`], { input: JSON.stringify([a, b]), encoding: 'utf8' }));
console.log(`DiffClient ${native.toFixed(1)} ms per diff, python3-diff-match-patch ${python.toFixed(1)} ms: ${(python / native).toFixed(1)}x`);
