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

// Files git reads that are not checked: with `.mailmap` a FIFO git log
// blocks (the author e-mails go through the mail map), with `.gitattributes`
// a FIFO git diff does.
test('a git blocked on an unchecked file is killed when the environment that started it ends', async () => {
  const dir = repository();
  plantFifo(path.join(dir, '.mailmap'));
  plantFifo(path.join(dir, '.gitattributes'));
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

  // The environment of this thread is unaffected: its calls still run git.
  fs.rmSync(path.join(dir, '.mailmap'));
  const relevant = await new GitGraph(dir).getRelevantPaths(['a.txt'], 10, 10);
  assert.ok(relevant.includes(path.join(dir, 'b.txt')), JSON.stringify(relevant));
});
