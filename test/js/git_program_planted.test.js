'use strict';
// The classes that run the git program (GitGraph, LocalTolmekContext) on a
// workspace whose repository holds a planted FIFO: each call settles with the
// error naming the file, or with the clean repository's answer when git does
// not read that file; timers keep running and no git child is left behind.
// A git that blocks on a file nobody checks is killed when the environment
// that started it ends.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { waitUntil } = require('./wait_until');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const modulePath = path.join(buildDir, 'workspace_native.node');
const { GitGraph, LocalTolmekContext } = require(modulePath);

const created = [];
process.on('exit', () => created.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));
// A failing run leaves no git blocked on a FIFO behind.
process.on('exit', () => gitChildren().forEach((pid) => process.kill(pid, 'SIGKILL')));
const gitEnv = {
  ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@t',
  GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@t', HOME: os.tmpdir(),
};
const git = (cwd, ...args) => execFileSync('git', args, { cwd, env: gitEnv, encoding: 'utf8' }).trim();

// Two commits (the second with a packed ref, a pack and an alternates file),
// a modified tracked file and an untracked one.
function repository() {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'git-planted-')));
  created.push(dir);
  git(dir, 'init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'one\n');
  fs.writeFileSync(path.join(dir, 'b.txt'), 'one\n');
  git(dir, 'add', '.');
  git(dir, 'commit', '-qm', 'first');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'two\n');
  fs.writeFileSync(path.join(dir, 'b.txt'), 'two\n');
  git(dir, 'commit', '-qam', 'second');
  git(dir, 'pack-refs', '--all');
  git(dir, 'repack', '-q', '-a', '-d');
  fs.writeFileSync(path.join(dir, '.git', 'objects', 'info', 'alternates'), '');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'three\n');
  fs.writeFileSync(path.join(dir, 'new.txt'), 'fresh\n');
  return dir;
}

function plantFifo(file) {
  fs.rmSync(file, { force: true });
  execFileSync('mkfifo', [file]);
}

// The direct children of this process that run git.
function gitChildren() {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8'); } catch { continue; }
    const close = stat.lastIndexOf(')');
    const name = stat.slice(stat.indexOf('(') + 1, close);
    const ppid = Number(stat.slice(close + 2).split(' ')[1]);
    if (ppid === process.pid && name === 'git') found.push(Number(entry));
  }
  return found;
}

const SETTLE_MS = 20000;
function settled(promise) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve({ late: true }), SETTLE_MS); });
  return Promise.race([
    promise.then((value) => ({ value }), (error) => ({ error })),
    late,
  ]).finally(() => clearTimeout(timer));
}

// Each call with whether git reads the index for it (a comparison with the
// working tree does; history and commit comparisons do not).
function calls(dir, ids) {
  const graph = new GitGraph(dir);
  const ctx = new LocalTolmekContext(dir);
  return [
    ['GitGraph.getRelevantPaths', false, () => graph.getRelevantPaths(['a.txt'], 10, 10)],
    ['inEditorChangedFiles workingTree', true, () => ctx.inEditorChangedFiles({ kind: 'workingTree' })],
    ['inEditorContext workingTree', true, () => ctx.inEditorContext({ kind: 'workingTree' })],
    ['inEditorChangedFiles branch', false,
      () => ctx.inEditorChangedFiles({ kind: 'branch', headSha: ids.second, baseSha: ids.first })],
    ['inEditorContext singleCommit', false, () => ctx.inEditorContext({ kind: 'singleCommit', headSha: ids.second })],
  ];
}

const PLANTED = ['config', 'index', 'packed-refs', 'HEAD', 'objects/info/alternates'];

test('a FIFO among the files git reads: every call settles, naming the file or answering as git would', async () => {
  let ticks = 0;
  const ticker = setInterval(() => { ticks++; }, 10);
  try {
    for (const name of PLANTED) {
      const dir = repository();
      const ids = { first: git(dir, 'rev-parse', 'HEAD~1'), second: git(dir, 'rev-parse', 'HEAD') };
      const clean = [];
      for (const [, , call] of calls(dir, ids)) clean.push(await call());

      const fifo = path.join(dir, '.git', name);
      plantFifo(fifo);
      const cases = calls(dir, ids);
      for (let i = 0; i < cases.length; i++) {
        const [what, readsIndex, call] = cases[i];
        const before = ticks;
        const outcome = await settled(call());
        assert.ok(!outcome.late, `${what} with ${name} a FIFO did not settle`);
        if (name === 'index' && !readsIndex) {
          assert.ok(!outcome.error, `${what} with ${name} a FIFO: ${outcome.error?.message}`);
          assert.deepEqual(outcome.value, clean[i], `${what} with ${name} a FIFO`);
        } else {
          assert.ok(outcome.error, `${what} with ${name} a FIFO resolved`);
          assert.ok(outcome.error.message.includes(`not a regular file: ${fifo}`),
            `${what} with ${name} a FIFO: ${outcome.error.message}`);
        }
        await waitUntil(`timers running after ${what}`, () => ticks > before);
      }
      await waitUntil(`no git child left with ${name} a FIFO`, () => gitChildren().length === 0);
    }
  } finally {
    clearInterval(ticker);
  }
});

// What git reads in a repository besides its git directory: the files the
// configuration names, the worktree's ignore, attribute and mail-map files,
// the history's own files, submodules, loose objects. Each case plants one
// (as a FIFO, or as a link to /dev/zero) and names the calls that read it:
// those fail naming it, every other answers as on the clean repository.
const INCLUDES = ['relevant', 'changedWorktree', 'contextWorktree', 'changedBranch', 'contextCommit'];
const WORKTREE = ['changedWorktree', 'contextWorktree'];
const CONTEXT = ['changedWorktree', 'contextWorktree', 'changedBranch', 'contextCommit'];
const CASES = [
  { what: 'a file include.path names', at: '.git/named.cfg', config: (at) => ['include.path', at], reads: INCLUDES },
  { what: 'a file includeIf.gitdir names', at: '.git/named.cfg', config: (at) => ['includeIf.gitdir:**.path', at],
    reads: INCLUDES },
  { what: 'core.attributesFile', at: '.git/named', config: () => ['core.attributesFile', '.git/named'], reads: INCLUDES },
  { what: 'core.excludesFile', at: '.git/named', config: () => ['core.excludesFile', '.git/named'], reads: CONTEXT },
  { what: 'mailmap.file', at: '.git/named', config: () => ['mailmap.file', '.git/named'], reads: ['relevant'] },
  // git opens these without following a link: /dev/zero behind one is never read.
  { what: '.gitignore', at: '.gitignore', reads: WORKTREE, linkRead: [] },
  { what: 'a nested .gitignore', at: 'sub/.gitignore', reads: WORKTREE, linkRead: [] },
  { what: '.gitattributes', at: '.gitattributes', reads: CONTEXT, linkRead: [] },
  { what: 'a nested .gitattributes', at: 'sub/.gitattributes', reads: CONTEXT, linkRead: [] },
  // git reads it for the tracked file below, added in spite of the ignore rules.
  { what: 'a .gitattributes in an ignored directory', at: 'ign/.gitattributes', reads: CONTEXT, linkRead: [] },
  { what: '.mailmap', at: '.mailmap', reads: ['relevant'], linkRead: [] },
  { what: '.git/shallow', at: '.git/shallow', reads: INCLUDES },
  { what: "a submodule's HEAD", at: '.git/modules/mod/HEAD', reads: ['changedWorktree', 'contextWorktree', 'contextCommit'] },
  { what: "a submodule's config", at: '.git/modules/mod/config',
    reads: ['changedWorktree', 'contextWorktree', 'contextCommit'] },
  { what: "a submodule's index", at: '.git/modules/mod/index', reads: WORKTREE },
  { what: 'a loose object', at: (ids) => `.git/objects/${ids.second.slice(0, 2)}/${ids.second.slice(2)}`, reads: INCLUDES },
  { what: 'an unrelated loose ref', at: '.git/refs/heads/other', reads: [] },
];

// Two commits with loose objects, a branch beside the current one, a
// submodule, a file tracked inside an ignored directory, a modified tracked
// file and an untracked one.
function looseRepository() {
  const sub = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'git-planted-sub-')));
  created.push(sub);
  git(sub, 'init', '-q', '-b', 'main');
  fs.writeFileSync(path.join(sub, 's.txt'), 's\n');
  git(sub, 'add', '.');
  git(sub, 'commit', '-qm', 's');
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'git-planted-')));
  created.push(dir);
  git(dir, 'init', '-q', '-b', 'main');
  fs.mkdirSync(path.join(dir, 'sub'));
  for (const text of ['one\n', 'two\n']) {
    fs.writeFileSync(path.join(dir, 'a.txt'), text);
    fs.writeFileSync(path.join(dir, 'sub', 'b.txt'), text);
    git(dir, 'add', '-A');
    git(dir, 'commit', '-qm', text.trim());
  }
  fs.writeFileSync(path.join(dir, '.git', 'info', 'exclude'), 'ign/\n');
  fs.mkdirSync(path.join(dir, 'ign', 'deep'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'ign', 'deep', 't.txt'), 't\n');
  git(dir, 'add', '-f', 'ign/deep/t.txt');
  git(dir, '-c', 'protocol.file.allow=always', 'submodule', 'add', '-q', sub, 'mod');
  git(dir, 'commit', '-qm', 'mod');
  git(dir, 'branch', 'other');
  fs.writeFileSync(path.join(dir, 'a.txt'), 'three\n');
  fs.writeFileSync(path.join(dir, 'new.txt'), 'fresh\n');
  return { dir, ids: { first: git(dir, 'rev-parse', 'HEAD~1'), second: git(dir, 'rev-parse', 'HEAD') } };
}

// Listings of several tasks come in the order the tasks end.
const unordered = (value) => (Array.isArray(value)
  ? [...value].sort((a, b) => JSON.stringify(a).localeCompare(JSON.stringify(b))) : value);

function namedCalls(dir, ids) {
  const graph = new GitGraph(dir);
  const ctx = new LocalTolmekContext(dir);
  return {
    relevant: () => graph.getRelevantPaths(['a.txt'], 10, 10),
    changedWorktree: () => ctx.inEditorChangedFiles({ kind: 'workingTree' }),
    contextWorktree: () => ctx.inEditorContext({ kind: 'workingTree' }),
    changedBranch: () => ctx.inEditorChangedFiles({ kind: 'branch', headSha: ids.second, baseSha: ids.first }),
    contextCommit: () => ctx.inEditorContext({ kind: 'singleCommit', headSha: ids.second }),
  };
}

test('a file git reads besides the git directory, as a FIFO or a link to /dev/zero: each call settles, naming it or answering', async () => {
  let ticks = 0;
  const ticker = setInterval(() => { ticks++; }, 10);
  try {
    for (const c of CASES) {
      for (const kind of ['FIFO', 'link to /dev/zero']) {
        const { dir, ids } = looseRepository();
        const clean = {};
        for (const [name, call] of Object.entries(namedCalls(dir, ids))) clean[name] = unordered(await call());

        const planted = path.join(dir, typeof c.at === 'function' ? c.at(ids) : c.at);
        fs.rmSync(planted, { force: true });
        if (kind === 'FIFO') execFileSync('mkfifo', [planted]);
        else fs.symlinkSync('/dev/zero', planted);
        if (c.config) git(dir, 'config', ...c.config(planted));
        const reads = kind === 'FIFO' ? c.reads : (c.linkRead ?? c.reads);
        for (const [name, call] of Object.entries(namedCalls(dir, ids))) {
          const what = `${name} with ${c.what} a ${kind}`;
          const before = ticks;
          const outcome = await settled(call());
          assert.ok(!outcome.late, `${what} did not settle`);
          if (reads.includes(name)) {
            assert.ok(outcome.error, `${what} resolved`);
            assert.ok(outcome.error.message.includes(`not a regular file: ${planted}`), `${what}: ${outcome.error.message}`);
          } else {
            assert.ifError(outcome.error);
            assert.deepEqual(unordered(outcome.value), clean[name], what);
          }
          await waitUntil(`timers running after ${what}`, () => ticks > before);
        }
        await waitUntil(`no git child left with ${c.what} a ${kind}`, () => gitChildren().length === 0);
      }
    }
  } finally {
    clearInterval(ticker);
  }
});

// A program the repository's configuration names as its file system monitor
// would run as soon as git refreshes the index; git runs with it switched off.
test('a file system monitor the repository names is never started', async () => {
  const dir = repository();
  const marker = path.join(dir, '..', `${path.basename(dir)}-monitor-ran`);
  created.push(marker);
  const monitor = path.join(dir, 'monitor.sh');
  fs.writeFileSync(monitor, `#!/bin/sh\necho "$@" >> '${marker}'\nexit 1\n`, { mode: 0o755 });
  git(dir, 'config', 'core.fsmonitor', monitor);
  // The index is older than the files, so that git refreshes it.
  execFileSync('touch', ['-d', '2000-01-01', path.join(dir, '.git', 'index')]);
  const ctx = new LocalTolmekContext(dir);
  const outcomes = await Promise.all([
    settled(ctx.inEditorChangedFiles({ kind: 'workingTree' })),
    settled(ctx.inEditorContext({ kind: 'workingTree' })),
    settled(new GitGraph(dir).getRelevantPaths(['a.txt'], 10, 10)),
  ]);
  for (const outcome of outcomes) {
    assert.ok(!outcome.late && !outcome.error, outcome.error?.message);
  }
  assert.equal(fs.existsSync(marker), false, 'the monitor ran');
});

// A git command that fails is the call's failure, never an empty answer.
test('a configuration git refuses fails the calls with git\'s words', async () => {
  const dir = repository();
  fs.appendFileSync(path.join(dir, '.git', 'config'), '[core\n');
  const ctx = new LocalTolmekContext(dir);
  for (const [what, call] of [
    ['inEditorChangedFiles', () => ctx.inEditorChangedFiles({ kind: 'workingTree' })],
    ['inEditorContext', () => ctx.inEditorContext({ kind: 'workingTree' })],
  ]) {
    const outcome = await settled(call());
    assert.ok(outcome.error, `${what} resolved ${JSON.stringify(outcome.value)?.slice(0, 80)}`);
    assert.match(outcome.error.message, /bad config line/, what);
  }
});

// Files git reads that no check can see: the user's own configuration,
// which no workspace names (here the global attributes file and a mail map
// it names). A git blocked on one is killed when the environment that
// started it ends.
test('a git blocked on an unchecked file is killed when the environment that started it ends', async () => {
  const dir = repository();
  const config = fs.mkdtempSync(path.join(os.tmpdir(), 'git-planted-config-'));
  created.push(config);
  fs.mkdirSync(path.join(config, 'git'));
  plantFifo(path.join(config, 'git', 'attributes'));
  plantFifo(path.join(config, 'mailmap'));
  fs.writeFileSync(path.join(config, 'git', 'config'), `[mailmap]\n\tfile = ${path.join(config, 'mailmap')}\n`);
  const saved = process.env.XDG_CONFIG_HOME;
  process.env.XDG_CONFIG_HOME = config;
  try {
    assert.deepEqual(gitChildren(), []);
    const worker = new Worker(`
      const { parentPort, workerData } = require('node:worker_threads');
      const { GitGraph, LocalTolmekContext } = require(workerData.modulePath);
      const dir = workerData.dir;
      const pending = [
        new GitGraph(dir).getRelevantPaths(['a.txt'], 10, 10),
        new LocalTolmekContext(dir).inEditorContext({ kind: 'workingTree' }),
        new LocalTolmekContext(dir).inEditorChangedFiles({ kind: 'workingTree' }),
      ];
      Promise.allSettled(pending).then((outcomes) => parentPort.postMessage(outcomes.map((o) => o.status)));
    `, { eval: true, workerData: { modulePath, dir } });
    let settledInWorker = null;
    worker.on('message', (m) => { settledInWorker = m; });
    const blocked = await waitUntil('git log and git diff blocked on the FIFOs',
      () => gitChildren().length >= 2 && gitChildren());
    await worker.terminate();
    assert.equal(settledInWorker, null, 'the calls settled although git was blocked');
    await waitUntil('the blocked git children killed and reaped', () =>
      blocked.every((pid) => !fs.existsSync(`/proc/${pid}`)) && gitChildren().length === 0);
  } finally {
    if (saved === undefined) delete process.env.XDG_CONFIG_HOME;
    else process.env.XDG_CONFIG_HOME = saved;
  }

  // The environment of this thread is unaffected: its calls still run git.
  const relevant = await new GitGraph(dir).getRelevantPaths(['a.txt'], 10, 10);
  assert.ok(relevant.includes(path.join(dir, 'b.txt')), JSON.stringify(relevant));
});
