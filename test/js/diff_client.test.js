'use strict';
// DiffClient against Debian's python3-diff-match-patch: the same chunks (with
// "Equal" carrying "") on random pairs with astral characters and on
// line-structured pages, plus the class shape, conversion errors and the
// time bound on large texts with little in common.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const { DiffClient } = require(path.join(buildDir, 'workspace_native.node'));

const ORACLE = `
import json, sys
from diff_match_patch import diff_match_patch
d = diff_match_patch()
d.Diff_Timeout = 0
names = {-1: "Delete", 1: "Insert", 0: "Equal"}
out = []
for a, b in json.load(sys.stdin):
    diffs = d.diff_main(a, b, False)
    d.diff_cleanupSemantic(diffs)
    d.diff_cleanupMerge(diffs)
    out.append([{"diffType": names[op], "text": "" if op == 0 else t} for op, t in diffs])
json.dump(out, sys.stdout)
`;

function oracle(pairs) {
  return JSON.parse(execFileSync('/usr/bin/python3', ['-c', ORACLE], { input: JSON.stringify(pairs), maxBuffer: 1 << 28 }));
}

// A small deterministic generator so failures reproduce.
function rng(seed) {
  let s = seed >>> 0;
  return () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 2 ** 32; };
}

const ALPHABET = ['a', 'b', 'c', ' ', '\n', '.', 'x', '1', 'é', '😀', '😁', '𝒳', '\r', '\t', 'Ω'];

function randomText(next, len) {
  let s = '';
  for (let i = 0; i < len; i++) s += ALPHABET[Math.floor(next() * ALPHABET.length)];
  return s;
}

function mutate(next, text) {
  const chars = Array.from(text);
  const edits = 1 + Math.floor(next() * 6);
  for (let e = 0; e < edits; e++) {
    const at = Math.floor(next() * (chars.length + 1));
    const kind = next();
    if (kind < 0.4) chars.splice(at, 1 + Math.floor(next() * 4));
    else chars.splice(at, 0, ...Array.from(randomText(next, 1 + Math.floor(next() * 5))));
  }
  return chars.join('');
}

test('class shape: diff and diffLines are one method', () => {
  const client = new DiffClient();
  assert.equal(typeof client.diff, 'function');
  assert.deepEqual(client.diffLines('a\nb\n', 'a\nc\n'), client.diff('a\nb\n', 'a\nc\n'));
});

test('edge cases', () => {
  const client = new DiffClient();
  assert.deepEqual(client.diff('', ''), []);
  assert.deepEqual(client.diff('same', 'same'), [{ diffType: 'Equal', text: '' }]);
  assert.deepEqual(client.diff('', 'new'), [{ diffType: 'Insert', text: 'new' }]);
  assert.deepEqual(client.diff('old', ''), [{ diffType: 'Delete', text: 'old' }]);
});

test('conversion errors are thrown', () => {
  const client = new DiffClient();
  assert.throws(() => client.diff('a', 1));
  assert.throws(() => client.diff(null, 'a'));
});

test('agrees with python3-diff-match-patch on random pairs', () => {
  const next = rng(31);
  const pairs = [];
  for (let i = 0; i < 400; i++) {
    const a = randomText(next, Math.floor(next() * 60));
    pairs.push([a, next() < 0.2 ? randomText(next, Math.floor(next() * 60)) : mutate(next, a)]);
  }
  const expected = oracle(pairs);
  const client = new DiffClient();
  pairs.forEach(([a, b], i) => assert.deepEqual(client.diff(a, b), expected[i], JSON.stringify([a, b])));
});

// Pages of lines with scattered edits: long equalities, blank lines and line
// breaks for the semantic cleanup to slide edits onto, many chunks to merge.
function page(next, lines) {
  const words = ['int', 'x', '=', '0;', 'return', '{', '}', 'if', '(a)', '\t', '😀', 'é'];
  const out = [];
  for (let i = 0; i < lines; i++) {
    const n = Math.floor(next() * 8);
    const line = [];
    for (let w = 0; w < n; w++) line.push(words[Math.floor(next() * words.length)]);
    out.push(line.join(' '));
  }
  return out.join(next() < 0.5 ? '\n' : '\r\n');
}

test('agrees with python3-diff-match-patch on pages of lines', () => {
  const next = rng(47);
  const pairs = [];
  for (let i = 0; i < 24; i++) {
    const a = page(next, 20 + Math.floor(next() * 60));
    let b = a;
    for (let e = 0; e < 1 + i; e++) b = mutate(next, b);
    pairs.push([a, b]);
  }
  const expected = oracle(pairs);
  const client = new DiffClient();
  pairs.forEach(([a, b], i) => assert.deepEqual(client.diff(a, b), expected[i], `pair ${i}`));
});

test('large texts with nothing in common give one deletion and one insertion', { timeout: 120000 }, () => {
  // Without a bound on refining, this pair takes hours: every edit distance
  // up to the sum of the lengths is explored.
  const next = rng(5);
  const text = (letters, n) => {
    let s = '';
    for (let i = 0; i < n; i++) s += letters[Math.floor(next() * letters.length)];
    return s;
  };
  const a = `same start\n${text('abcdefgh', 1 << 20)}\nsame end`;
  const b = `same start\n${text('ijklmnop', 1 << 20)}\nsame end`;
  assert.deepEqual(new DiffClient().diff(a, b), [
    { diffType: 'Equal', text: '' },
    { diffType: 'Delete', text: a.slice(11, -9) },
    { diffType: 'Insert', text: b.slice(11, -9) },
    { diffType: 'Equal', text: '' },
  ]);
});
