'use strict';
// Each client's blocking work takes at most one pool thread per processor
// at once, and the pool at most four per processor: however many calls
// callers make, the host's threads stay bounded, and one client's stuck
// calls leave the others' calls running. Each case runs in a host process
// of its own, which reports what it saw as one JSON line.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const modulePath = path.join(buildDir, 'workspace_native.node');
// The sanitizer's shadow memory alone is larger than any address-space limit.
const sanitized = Boolean(process.env.DORVIL_SANITIZE);

const created = [];
process.on('exit', () => created.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));

const gitEnv = {
  ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@t',
  GIT_COMMITTER_NAME: 't', GIT_COMMITTER_EMAIL: 't@t', HOME: os.tmpdir(),
};
const git = (cwd, ...args) => execFileSync('git', args, { cwd, env: gitEnv, encoding: 'utf8' }).trim();

function repository() {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'client-jobs-')));
  created.push(dir);
  git(dir, 'init', '-q', '-b', 'main');
  for (let i = 0; i < 20; i++) {
    fs.writeFileSync(path.join(dir, `f${i % 4}.txt`), `${i}\n`);
    git(dir, 'add', '.');
    git(dir, 'commit', '-qm', `c${i}`);
  }
  return dir;
}

// Runs `script` in a host (under `prefix`, a command such as prlimit);
// resolves with its exit and its last line of output, parsed.
function host(script, args, { prefix = [], env = process.env } = {}) {
  const argv = [...prefix, process.execPath, '-e', script, modulePath, ...args];
  return new Promise((resolve) => {
    const child = spawn(argv[0], argv.slice(1), { env, timeout: 120000 });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (status, signal) => {
      const last = stdout.trim().split('\n').pop();
      let report = null;
      try { report = JSON.parse(last); } catch {}
      resolve({ status, signal, report, stderr });
    });
  });
}

const THREADS = `
const threads = () => Number(/Threads:\\s+(\\d+)/.exec(require('node:fs').readFileSync('/proc/self/status', 'utf8'))[1]);
`;

test('2,000 concurrent calls keep the host under 128 threads, and all settle under an 8 GB address-space limit', async () => {
  const dir = repository();
  const script = `${THREADS}
    const [modulePath, dir] = process.argv.slice(1);
    const { GitClient } = require(modulePath);
    (async () => {
      const client = new GitClient(dir);
      const head = await client.getRepoHeadSha();
      let most = threads();
      const note = () => { most = Math.max(most, threads()); };
      const calls = Array.from({ length: 2000 }, () =>
        client.getCommitChain(head, 20, 0).then((chain) => { note(); return chain.length; }, (e) => { note(); return e.message; }));
      const outcomes = await Promise.all(calls);
      console.log(JSON.stringify({ most, lengths: [...new Set(outcomes)] }));
    })();`;
  const prefix = sanitized ? [] : ['prlimit', '--as=8000000000'];
  const run = await host(script, [dir], { prefix });
  assert.deepEqual([run.status, run.signal], [0, null], run.stderr);
  assert.deepEqual(run.report.lengths, [20], run.stderr);
  assert.ok(run.report.most < 128, `${run.report.most} threads`);
});

test("one client's stuck calls leave another client's calls running", async () => {
  const dir = repository();
  const stall = path.join(created[created.length - 1], 'stall');
  execFileSync('mkfifo', [stall]);
  // Every getCommitChain body of the host first reads the FIFO to its end.
  const env = { ...process.env, DORVIL_GIT_CLIENT_TEST_STALL: `get_commit_chain:${stall}` };
  const script = `${THREADS}
    const fs = require('node:fs');
    const [modulePath, dir, stall] = process.argv.slice(1);
    const { GitClient } = require(modulePath);
    (async () => {
      const stuck = new GitClient(dir);
      const head = await stuck.getRepoHeadSha();
      const pending = Array.from({ length: 520 }, () => stuck.getCommitChain(head, 5, 0).then((c) => c.length));
      const other = new GitClient(dir);
      const answers = [await other.getRepoHeadSha() === head, await other.getTotalCommitCount()];
      const whileStuck = threads();
      // Let the stuck calls go: the readers blocked on the FIFO see its end,
      // and later ones find a plain empty file in its place.
      const writer = fs.openSync(stall, 'r+');
      fs.writeFileSync(stall + '.plain', '');
      fs.renameSync(stall + '.plain', stall);
      fs.closeSync(writer);
      const lengths = await Promise.all(pending);
      console.log(JSON.stringify({ answers, whileStuck, lengths: [...new Set(lengths)] }));
    })();`;
  const run = await host(script, [dir, stall], { env });
  assert.deepEqual([run.status, run.signal], [0, null], run.stderr);
  assert.deepEqual(run.report.answers, [true, 20]);
  assert.ok(run.report.whileStuck < 128, `${run.report.whileStuck} threads with 520 calls stuck`);
  assert.deepEqual(run.report.lengths, [5]);
});
