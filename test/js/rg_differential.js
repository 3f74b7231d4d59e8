'use strict';
// Seeded differential runs of GrepClient against rg --json: a generated
// repository (names that sort around "/", multi-byte UTF-8, case folds
// beyond ASCII, odd bytes, CRLF lines, a modified and an untracked file) and
// queries cut from its own text (literals, classes, alternations, -i, whole
// words, context). Used by the suite with fixed seeds and by a bench script
// with many.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// A small, fast, seedable generator (mulberry32).
function random(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (n) => Math.floor(next() * n);
  return { next, int, pick: (list) => list[int(list.length)], chance: (p) => next() < p };
}

// Names around "/": git orders "d-x" < "d.c" < "d/" < "d0".
const NAMES = ['d', 'd-x', 'd.c', 'd0', 'D', 'a b', 'é', 'z.txt', 'ü'];
const WORDS = [
  'foo', 'Foo', 'FOO', 'bar', 'msgid', 'msgctxt', 'kelvin', 'Kelvin', '\u212Aelvin', 'strasse', 'STRASSE',
  'stra\u00dfe', '\u017Ftrasse', '\u00e5ngstr\u00f6m', '\u212Bngstr\u00f6m', '\u00c5NGSTR\u00d6M', '\u03c3\u03af\u03c3\u03c5\u03c6\u03bf\u03c2',
  '\u03a3\u038a\u03a3\u03a5\u03a6\u039f\u03a3', '\u65e5\u672c\u8a9e', '\u{1F600}', 'caf\u00e9', 'CAF\u00c9', 'x_y', 'a.b', 'a*b',
  '(x)', '[y]', '{z}', 'p|q', 'c:\\d', '^up$', 'tab\there', '0x1F', 'int', 'return', 'needle', 'haystack',
];
const ODD = ['\0', '\x7f', '\x01', '\ufeff', '\ufffd', '\r'];

function line(rand) {
  const words = [];
  const n = 1 + rand.int(7);
  for (let i = 0; i < n; i++) words.push(rand.chance(0.08) ? rand.pick(ODD) : rand.pick(WORDS));
  return words.join(rand.chance(0.2) ? '' : ' ');
}

function fileText(rand) {
  const lines = [];
  const n = 1 + rand.int(12);
  const crlf = rand.chance(0.2);
  for (let i = 0; i < n; i++) lines.push(line(rand));
  let text = lines.join(crlf ? '\r\n' : '\n');
  if (rand.chance(0.8)) text += crlf ? '\r\n' : '\n';
  return text;
}

// Relative paths of files, none of them also a directory.
function filePaths(rand) {
  const files = new Set();
  const dirs = new Set();
  const count = 8 + rand.int(10);
  for (let i = 0; i < count; i++) {
    const depth = rand.int(3);
    const parts = [];
    for (let d = 0; d <= depth; d++) parts.push(rand.pick(NAMES));
    const file = parts.join('/');
    const prefixes = parts.slice(0, -1).map((_, k) => parts.slice(0, k + 1).join('/'));
    if (dirs.has(file) || prefixes.some((p) => files.has(p))) continue;
    files.add(file);
    prefixes.forEach((p) => dirs.add(p));
  }
  return [...files];
}

function git(root, ...args) {
  return execFileSync('git', ['-C', root, '-c', 'user.email=t@t', '-c', 'user.name=t', ...args], { encoding: 'utf8' });
}

// A repository at a fresh directory: committed files, then one of them
// modified and one untracked file added; one file that is not UTF-8 (the
// index holds text only, so no answer can come from it). Returns the root
// and the texts of the files a query may be cut from.
function makeRepository(seed) {
  const rand = random(seed);
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'grep-rg-diff-')));
  git(root, 'init', '-q', '-b', 'main');
  const texts = {};
  const write = (name, text) => {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  };
  const paths = filePaths(rand);
  for (const name of paths) write(name, (texts[name] = fileText(rand)));
  const binary = Buffer.concat([Buffer.from(`${rand.pick(WORDS)} \xff\xfe `, 'latin1'), Buffer.from(`${line(rand)}\n`)]);
  fs.writeFileSync(path.join(root, 'not-utf8.bin'), binary);
  git(root, 'add', '-A');
  git(root, 'commit', '-qm', 'generated');
  const changed = rand.pick(paths);
  write(changed, (texts[changed] = fileText(rand)));
  if (!paths.includes('untracked.txt')) write('untracked.txt', (texts['untracked.txt'] = fileText(rand)));
  return { root, texts, unindexed: new Set(['not-utf8.bin']) };
}

const escapeRegex = (text) => text.replace(/[\\^$.*+?()[\]{}|]/g, (c) => `\\${c}`);

// A piece of one line of the tree's text, cut at character boundaries.
function piece(rand, texts) {
  const names = Object.keys(texts);
  for (let attempt = 0; attempt < 50; attempt++) {
    const lines = texts[rand.pick(names)].split('\n').map((l) => l.replace(/\r$/, '')).filter((l) => l.length > 0);
    if (lines.length === 0) continue;
    const chars = [...rand.pick(lines)];
    if (chars.length < 3) continue;
    const start = rand.int(chars.length - 2);
    // Up to 24 characters: case-insensitive literals past 16 bytes are
    // planned in chunks.
    const length = 3 + rand.int(Math.min(rand.chance(0.3) ? 22 : 10, chars.length - start - 2));
    const text = chars.slice(start, start + length).join('');
    if (!text.includes('\0') && !text.includes('\r')) return text;
  }
  return 'foo';
}

// One letter or digit of a piece made a class, or any character.
function withClass(rand, text) {
  const chars = [...text];
  const at = chars.findIndex((c, i) => i >= rand.int(chars.length) && /[\p{L}\p{N}]/u.test(c));
  return chars.map((c, i) => {
    const escaped = escapeRegex(c);
    if (i !== at) return escaped;
    return rand.pick([`[${escaped}_]`, '\\w', '.', `[^\\s]`, `(?:${escaped})`]);
  }).join('');
}

function query(rand, texts) {
  const options = {};
  let pattern;
  const a = piece(rand, texts);
  switch (rand.int(8)) {
    case 0: pattern = a; break;
    case 1: pattern = escapeRegex(a); options.literal = false; break;
    case 2: pattern = withClass(rand, a); options.literal = false; break;
    case 3: pattern = `(${escapeRegex(a)}|${escapeRegex(piece(rand, texts))})${rand.chance(0.5) ? escapeRegex(rand.pick(WORDS)) : ''}`;
      options.literal = false; break;
    case 4: pattern = `${escapeRegex(a)}.*${escapeRegex(piece(rand, texts))}`; options.literal = false; break;
    case 6: pattern = rand.chance(0.5) ? `^${escapeRegex(a)}` : `${escapeRegex(a)}\\s*$`; options.literal = false; break;
    case 7: pattern = `\\b${escapeRegex(a)}(?:${escapeRegex(rand.pick(WORDS))})?`; options.literal = false; break;
    default: pattern = rand.chance(0.5) ? a.toUpperCase() : a.toLowerCase(); options.caseInsensitive = true; break;
  }
  if (rand.chance(0.25)) options.caseInsensitive = true;
  if (rand.chance(0.1)) options.wholeWord = true;
  if (rand.chance(0.15)) options.context = 1;
  if (rand.chance(0.1)) options.maxLinesPerFile = 1 + rand.int(2);
  return [pattern, options];
}

function rgFlags(options) {
  const flags = ['--no-config', '--json', '-a'];
  if (options.literal !== false) flags.push('-F');
  if (options.caseInsensitive) flags.push('-i');
  if (options.wholeWord) flags.push('-w');
  flags.push('-m', String(options.maxLinesPerFile ?? 100));
  if (options.context) flags.push('-C', String(options.context));
  return flags;
}

// rg's match and context records under `root`.
function rgRecords(root, pattern, options) {
  let out = '';
  try {
    out = execFileSync('rg', [...rgFlags(options), '-e', pattern, '--', root], { encoding: 'utf8' });
  } catch (error) {
    if (error.status !== 1) throw error;
    out = error.stdout ?? '';
  }
  return out.split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((r) => r.type === 'match' || r.type === 'context');
}

// rg's answer in the shape of GrepClient's: file -> lines.
function rgByFile(root, records, unindexed = new Set()) {
  const files = {};
  for (const r of records) {
    const file = path.relative(root, r.data.path.text);
    if (unindexed.has(file)) continue;
    (files[file] ??= []).push({
      lineNumber: r.data.line_number, content: r.data.lines.text, isContextLine: r.type === 'context',
      contentTruncated: false,
    });
  }
  return files;
}

function clientByFile(result, root) {
  const files = {};
  for (const file of result[root].byFile) files[file.file] = file.matches;
  return files;
}

// Runs `count` generated queries over the repository of `seed`. Answers the
// number compared and the number the index declined (null: a plan that
// restricts nothing); throws on the first difference.
async function runSeed(client, repository, seed, count, assertEqual) {
  const rand = random(seed ^ 0x9e3779b9);
  let compared = 0;
  let declined = 0;
  for (let i = 0; i < count; i++) {
    const [pattern, options] = query(rand, repository.texts);
    const result = await client.query([repository.root], pattern, options);
    const reason = result ? null : client.takeLastUnsupportedReason();
    if (!result && reason === 'unsupported_shape') {
      declined++;
      continue;
    }
    const label = `seed ${seed} query ${i}: ${JSON.stringify(pattern)} ${JSON.stringify(options)}`;
    if (!result) throw new Error(`${label}: no answer (${reason})`);
    const want = rgByFile(repository.root, rgRecords(repository.root, pattern, options), repository.unindexed);
    assertEqual(clientByFile(result, repository.root), want, label);
    compared++;
  }
  return { compared, declined };
}

module.exports = { makeRepository, runSeed, rgRecords, rgByFile, random };
