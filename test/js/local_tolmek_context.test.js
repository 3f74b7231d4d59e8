'use strict';
// LocalTolmekContext's JavaScript surface: the class shape, the constructor,
// argument and option conversions with their errors, result shapes against
// git, and rejection texts.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const { LocalTolmekContext } = require(path.join(buildDir, 'workspace_native.node'));

const created = [];
process.on('exit', () => created.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));

const gitEnv = {
  ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@t',
  GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@t',
};
const git = (cwd, ...args) => execFileSync('git', args, { cwd, env: gitEnv, encoding: 'utf8', maxBuffer: 1 << 26 });

// main: a.txt, big.bin (1 MiB), .dorvil/TOLMEK.md, sub/.dorvil/TOLMEK.md;
// working tree: a.txt and big.bin modified, del.txt deleted, new.txt untracked.
function fixture() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolmek-js-'));
  created.push(dir);
  git(dir, 'init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'one\n');
  fs.writeFileSync(path.join(dir, 'del.txt'), 'gone\n');
  const big = (first) => Buffer.concat([Buffer.from([first]), Buffer.alloc(1048575)]);
  fs.writeFileSync(path.join(dir, 'big.bin'), big(1));
  fs.mkdirSync(path.join(dir, '.dorvil'));
  fs.writeFileSync(path.join(dir, '.dorvil', 'TOLMEK.md'), 'root rules\n');
  fs.mkdirSync(path.join(dir, 'sub', '.dorvil'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'sub', '.dorvil', 'TOLMEK.md'), 'sub rules\n');
  git(dir, 'add', '.');
  git(dir, 'commit', '-qm', 'base');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'two\n');
  fs.writeFileSync(path.join(dir, 'big.bin'), big(2));
  fs.rmSync(path.join(dir, 'del.txt'));
  fs.writeFileSync(path.join(dir, 'new.txt'), 'fresh\n');
  return dir;
}

const expectThrow = (fn, message, code) => assert.throws(fn, (e) => {
  assert.equal(e.message, message);
  if (code) assert.equal(e.code, code);
  return true;
});

test('class shape: a static getTolmekRules and two instance members', () => {
  const d = Object.getOwnPropertyDescriptor(LocalTolmekContext, 'getTolmekRules');
  assert.equal(typeof d.value, 'function');
  assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false]);
  assert.equal(LocalTolmekContext.prototype.getTolmekRules, undefined);
  assert.deepEqual(Object.getOwnPropertyNames(LocalTolmekContext.prototype).filter((n) => n !== 'constructor'),
    ['inEditorChangedFiles', 'inEditorContext']);
  for (const name of ['inEditorChangedFiles', 'inEditorContext']) {
    const m = Object.getOwnPropertyDescriptor(LocalTolmekContext.prototype, name);
    assert.deepEqual([m.writable, m.enumerable, m.configurable], [true, true, true], name);
  }
});

test('constructor accepts directories only', () => {
  const dir = fixture();
  for (const p of [path.join(dir, 'a.txt'), path.join(dir, 'missing')]) {
    expectThrow(() => new LocalTolmekContext(p), `Repository path '${p}' is not a directory`, 'GenericFailure');
  }
  assert.throws(() => new LocalTolmekContext(3), /into a string/);
  assert.ok(new LocalTolmekContext(dir) instanceof LocalTolmekContext);
});

test('argument and option conversion errors are thrown before any promise', () => {
  const ctx = new LocalTolmekContext(fixture());
  const cases = [
    [() => ctx.inEditorContext({}), 'Missing field `kind`', 'InvalidArg'],
    [() => ctx.inEditorContext({ kind: 'WorkingTree' }),
      'value `WorkingTree` does not match any variant of enum `InEditorSourceKind` on InEditorSource.kind', 'InvalidArg'],
    [() => ctx.inEditorContext({ kind: 3 }),
      'Failed to convert napi value into enum `InEditorSourceKind`. Failed to convert napi value Number into a string on InEditorSource.kind'],
    [() => ctx.inEditorContext({ kind: 'branch', headSha: null }), /on InEditorSource\.headSha$/],
    [() => ctx.inEditorContext({ kind: 'branch', baseSha: 1 }), /on InEditorSource\.baseSha$/],
    [() => ctx.inEditorContext({ kind: 'workingTree' }, { fileContentSource: null }),
      /on TolmekContextIncludes\.fileContentSource$/],
    [() => ctx.inEditorContext({ kind: 'workingTree' }, { fileContentSource: 'After' }),
      'value `After` does not match any variant of enum `InEditorContentSource` on TolmekContextIncludes.fileContentSource'],
    [() => ctx.inEditorContext({ kind: 'workingTree' }, { context: 'x' }), /on TolmekContextIncludes\.context$/],
    [() => ctx.inEditorContext({ kind: 'workingTree' }, { submodules: 1 }), /on TolmekContextIncludes\.submodules$/],
    [() => ctx.inEditorContext({ kind: 'workingTree' }, { tolmekRules: null }), /on TolmekContextIncludes\.tolmekRules$/],
    [() => ctx.inEditorChangedFiles({ kind: 'workingTree' }, { untracked: 'yes' }), /on ChangedFilesIncludes\.untracked$/],
    [() => ctx.inEditorChangedFiles({ kind: 'workingTree' }, { filterPaths: 'a' }),
      'Given napi value is not an array on ChangedFilesIncludes.filterPaths'],
    [() => ctx.inEditorChangedFiles({ kind: 'workingTree' }, { filterPaths: ['a', 2] }),
      /into a string on ChangedFilesIncludes\.filterPaths$/],
    [() => LocalTolmekContext.getTolmekRules('.', ['a', null]), /into a string$/],
    [() => LocalTolmekContext.getTolmekRules('.', 'a'), 'Given napi value is not an array'],
  ];
  for (const [fn, message, code] of cases) {
    if (message instanceof RegExp) assert.throws(fn, message);
    else expectThrow(fn, message, code);
  }
});

test('invalid source combinations reject; absent and null options are defaults', async () => {
  const dir = fixture();
  const ctx = new LocalTolmekContext(dir);
  for (const source of [
    { kind: 'workingTree', headSha: 'HEAD' },
    { kind: 'singleCommit', headSha: 'HEAD', baseSha: 'HEAD' },
    { kind: 'branch' },
    { kind: 'branch', headSha: '--output=x' },
  ]) {
    await assert.rejects(ctx.inEditorContext(source), (e) => e.message === 'invalid in-editor context'
      && e.code === 'GenericFailure');
    await assert.rejects(ctx.inEditorChangedFiles(source), { message: 'invalid in-editor context' });
  }
  const defaults = await ctx.inEditorContext({ kind: 'workingTree' });
  for (const options of [undefined, null, {}]) {
    assert.deepEqual(await ctx.inEditorContext({ kind: 'workingTree' }, options), defaults);
  }
});

test('a revision that looks like an option writes no file', async () => {
  const dir = fixture();
  const ctx = new LocalTolmekContext(dir);
  const target = path.join(dir, 'written');
  await assert.rejects(ctx.inEditorContext({ kind: 'singleCommit', headSha: `--output=${target}` }),
    { message: 'invalid in-editor context' });
  await assert.rejects(ctx.inEditorChangedFiles({ kind: 'workingTree', baseSha: `--output=${target}` }),
    { message: 'invalid in-editor context' });
  assert.equal(fs.existsSync(target), false);
});

test('inEditorContext: diff text, buffers, log lines and rules', async () => {
  const dir = fixture();
  const ctx = new LocalTolmekContext(dir);
  const r = await ctx.inEditorContext({ kind: 'workingTree' });
  assert.deepEqual(Object.keys(r), ['diffText', 'changedFiles', 'tolmekRules', 'logLines']);
  const base = git(dir, 'rev-parse', 'HEAD').trim();
  const tracked = git(dir, 'diff', '-U10', '--no-color', '--src-prefix=a/', '--dst-prefix=b/', '--submodule=diff',
    '--ignore-submodules=none', base);
  assert.equal(r.diffText, `${tracked}diff --git a/new.txt b/new.txt\nnew file mode 100644\n`
    + 'index 00000000000..b6b7bab01f4\n--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,1 @@\n+fresh\n');
  assert.deepEqual(r.changedFiles.map((f) => f.path), ['a.txt', 'del.txt']);
  assert.ok(Buffer.isBuffer(r.changedFiles[0].content));
  assert.deepEqual(Object.keys(r.changedFiles[0]), ['path', 'content', 'isAutoGenerated']);
  assert.equal(r.changedFiles[0].content.toString(), git(dir, 'show', `${base}:a.txt`));
  assert.equal(r.changedFiles[0].isAutoGenerated, false);
  // The 1 MiB blob is over the per-file limit.
  assert.deepEqual(r.logLines, ["No content available for 'big.bin'"]);
  assert.deepEqual(r.tolmekRules, ['root rules']);

  const after = await ctx.inEditorContext({ kind: 'workingTree' },
    { fileContentSource: 'after', tolmekRules: false, context: 0 });
  assert.deepEqual(after.changedFiles.map((f) => [f.path, f.content.length]),
    [['a.txt', 4], ['big.bin', 1048576], ['new.txt', 6]]);
  assert.deepEqual(after.logLines, ["No content available for 'del.txt'"]);
  assert.deepEqual(after.tolmekRules, []);
  assert.match(after.diffText, /^@@ -1 \+1 @@$/m);

  // Nothing to report: an empty string and three empty arrays; an empty file
  // is a zero-length buffer.
  git(dir, 'add', '-A');
  git(dir, 'commit', '-qm', 'all');
  const empty = await ctx.inEditorContext({ kind: 'workingTree' });
  assert.deepEqual(empty, { diffText: '', changedFiles: [], tolmekRules: ['root rules'], logLines: [] });
  fs.writeFileSync(path.join(dir, 'a.txt'), '');
  const zero = await ctx.inEditorContext({ kind: 'workingTree' }, { fileContentSource: 'after' });
  assert.equal(zero.changedFiles[0].content.length, 0);
});

test('diffText is git\'s own text whatever external diff and textconv the user configured', async () => {
  const dir = fixture();
  const tool = path.join(dir, '..', `${path.basename(dir)}-ext.sh`);
  created.push(tool);
  fs.writeFileSync(tool, '#!/bin/sh\necho EXTERNAL "$@"\n', { mode: 0o755 });
  git(dir, 'config', 'diff.external', tool);
  git(dir, 'config', 'diff.upper.textconv', 'tr a-z A-Z <');
  fs.writeFileSync(path.join(dir, '.gitattributes'), '*.txt diff=upper\n');
  git(dir, 'add', '.gitattributes');
  git(dir, 'commit', '-qm', 'attributes');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'three\n');
  git(dir, 'commit', '-qam', 'three');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'four\n');
  // The user's own `git diff` shows what their tools make of it.
  assert.match(git(dir, 'diff', 'HEAD'), /^EXTERNAL /);

  const plain = (...revs) => git(dir, 'diff', '-U10', '--no-color', '--no-ext-diff', '--no-textconv',
    '--src-prefix=a/', '--dst-prefix=b/', '--submodule=diff', '--ignore-submodules=none', ...revs);
  const ctx = new LocalTolmekContext(dir);
  const worktree = await ctx.inEditorContext({ kind: 'workingTree' }, { untracked: false });
  assert.equal(worktree.diffText, plain('HEAD'));
  assert.match(worktree.diffText, /^-three\n\+four$/m);
  const single = await ctx.inEditorContext({ kind: 'singleCommit', headSha: 'HEAD' });
  assert.equal(single.diffText, plain('HEAD~1', 'HEAD'));
  assert.match(single.diffText, /^-one\n\+three$/m);
});

test('inEditorChangedFiles: both sides, absent contents, filters', async () => {
  const dir = fixture();
  const ctx = new LocalTolmekContext(dir);
  const files = await ctx.inEditorChangedFiles({ kind: 'workingTree' });
  const byTo = Object.fromEntries(files.map((f) => [f.to || f.from, f]));
  assert.deepEqual(Object.keys(byTo).sort(), ['a.txt', 'big.bin', 'del.txt', 'new.txt']);
  assert.deepEqual(byTo['a.txt'], { from: 'a.txt', to: 'a.txt', beforeFileContents: 'one\n', afterFileContents: 'two\n' });
  assert.deepEqual(byTo['del.txt'], { from: 'del.txt', to: '', beforeFileContents: 'gone\n' });
  assert.equal('afterFileContents' in byTo['del.txt'], false);
  assert.equal('beforeFileContents' in byTo['new.txt'], false);
  assert.equal(byTo['new.txt'].from, '');

  const filtered = await ctx.inEditorChangedFiles({ kind: 'workingTree' }, { filterPaths: ['a.txt', 'a.txt'] });
  assert.deepEqual(filtered.map((f) => f.to).sort(), ['a.txt', 'new.txt']);
  const none = await ctx.inEditorChangedFiles({ kind: 'workingTree' }, { filterPaths: [], untracked: false });
  assert.deepEqual(none, []);
});

test('rejections carry the context line and the cause report', async () => {
  const dir = fixture();
  const ctx = new LocalTolmekContext(dir);
  await assert.rejects(ctx.inEditorContext({ kind: 'branch', headSha: 'nosuchrev' }), (e) => {
    assert.equal(e.code, 'GenericFailure');
    assert.match(e.message,
      /^Failed to gather Corvalin context\.\n\nCaused by:\n {4}Error when executing 'git' \(exit 128\): fatal: /);
    assert.doesNotMatch(e.message, /Stack backtrace/);
    return true;
  });
  await assert.rejects(ctx.inEditorChangedFiles({ kind: 'singleCommit', headSha: 'nosuchrev' }), {
    message: /^Failed to gather diff for changed files\.\n\nCaused by:\n {4}0: 'nosuchrev' does not resolve to a commit\n {4}1: Error when executing 'git' \(exit 1\): $/,
  });
});

test('getTolmekRules reads the working tree and the directories above the paths', async () => {
  const dir = fixture();
  assert.deepEqual(await LocalTolmekContext.getTolmekRules(dir, []), ['root rules']);
  assert.deepEqual(await LocalTolmekContext.getTolmekRules(dir, ['sub/x.ts', 'sub/y.ts', '/abs/z']),
    ['root rules', 'sub rules']);
  assert.deepEqual(await LocalTolmekContext.getTolmekRules(path.join(dir, 'missing'), ['a']), []);
});
