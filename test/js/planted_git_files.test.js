'use strict';
// Files a workspace plants in `.git` where git expects a regular file (a
// FIFO here): every class that lets libgit2 read a workspace's repository
// answers, or fails naming the file, and never waits on it; the JavaScript
// thread and the shared runtime stay free whatever such calls do.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { waitUntil } = require('./wait_until');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const native = require(path.join(buildDir, 'workspace_native.node'));
const { GitClient, GrepClient, CodebaseSnapshotClient, GitHistorySession, GitGraph, MerkleClient } = native;
const { CommitChainGetFiles } = native;
const { CODEBASE, HistoryServer, generatedService, gitEnv } = require('./history_peer');

const created = [];
process.on('exit', () => created.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));
const scratch = (prefix) => {
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), prefix)));
  created.push(dir);
  return dir;
};
const git = (dir, ...args) => execFileSync('git', ['-C', dir, ...args], { env: gitEnv, encoding: 'utf8' }).trim();

// Two commits, a packed branch, one pack: every file the cases plant is one
// git reads for this repository.
function repository(loose = false) {
  const root = scratch('planted-git-');
  git(root, 'init', '-q', '-b', 'main');
  for (const text of ['one\n', 'two\n']) {
    fs.writeFileSync(path.join(root, 'a.txt'), text);
    git(root, 'add', '-A');
    git(root, 'commit', '-qm', text.trim());
  }
  git(root, 'branch', 'side');
  if (!loose) {
    git(root, 'pack-refs', '--all');
    git(root, 'repack', '-qad');
  }
  return { root, head: git(root, 'rev-parse', 'HEAD') };
}

function plantFifo(root, rel) {
  const at = path.join(root, '.git', rel);
  fs.rmSync(at, { force: true });
  fs.mkdirSync(path.dirname(at), { recursive: true });
  execFileSync('mkfifo', [at]);
  return at;
}

// A promise's outcome, or a failure once it has not settled in time: the
// hang this file is about would otherwise stall the run.
async function settled(promise, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} did not settle`)), 20000);
  });
  try {
    return await Promise.race([promise.then((value) => ({ value }), (error) => ({ error })), late]);
  } finally {
    clearTimeout(timer);
  }
}

// The object files libgit2 reads only when a call reads objects (the
// multi-pack index as it first looks at the packs).
const OBJECTS = ['objects/info/alternates', 'objects/pack/multi-pack-index'];
const PLANTED = ['config', 'HEAD', 'index', 'packed-refs', ...OBJECTS];

// What each call reads among the planted files (`attributes`: the
// attributes of the paths its diff shows). A call that needs the planted
// file fails naming it; any other answers as on a clean repository.
const GIT_CLIENT_OPEN = ['config', 'HEAD'];
const gitClientCalls = [
  { name: 'getCommitChain with files', needs: OBJECTS, attributes: true,
    run: (c, head) => c.getCommitChain(head, 5, CommitChainGetFiles.DoGetFiles),
    check: (chain) => assert.equal(chain[0].files.length, 1) },
  { name: 'getCommitChain without files', needs: OBJECTS,
    run: (c, head) => c.getCommitChain(head, 5, CommitChainGetFiles.DontGetFiles),
    check: (chain) => assert.equal(chain.length, 2) },
  { name: 'getRepoHeadSha', needs: ['packed-refs'], run: (c) => c.getRepoHeadSha(),
    check: (sha, head) => assert.equal(sha, head) },
  { name: 'getTotalCommitCount', needs: ['packed-refs', ...OBJECTS], run: (c) => c.getTotalCommitCount(),
    check: (count) => assert.equal(count, 2) },
  { name: 'getVerifyCommit', needs: ['packed-refs', ...OBJECTS], run: (c) => c.getVerifyCommit(),
    check: (sha) => assert.match(sha, /^[0-9a-f]{40}$/) },
  { name: 'getCommitVerifyData', needs: OBJECTS, attributes: true,
    run: (c, head) => c.getCommitVerifyData(head),
    check: (data) => assert.equal(data.filePath, 'a.txt') },
  { name: 'throwIfCommitDoesntExist', needs: OBJECTS,
    run: (c, head) => c.throwIfCommitDoesntExist(head), check: (none) => assert.equal(none, undefined) },
];

let server;
before(async () => {
  server = new HistoryServer(generatedService(), 4096);
  await server.start();
});
after(() => server.stop());

// Counts timer ticks while `work` runs, and waits for a few of them before
// it ends: a JavaScript thread stuck in a call would never tick.
async function withTicking(work) {
  let ticks = 0;
  const timer = setInterval(() => ticks++, 5);
  try {
    const pending = work();
    pending.catch(() => {});  // its failure is reported by the await below
    await waitUntil('timer ticks while the calls run', () => ticks >= 3);
    return await pending;
  } finally {
    clearInterval(timer);
  }
}

for (const planted of PLANTED) {
  test(`a FIFO at .git/${planted}: every class answers or names it`, async () => {
    const { root, head } = repository();
    const fifo = plantFifo(root, planted);
    const named = `not a regular file: ${fifo}`;
    const expectOutcome = (outcome, needs, check, what) => {
      if (needs) {
        assert.ok(outcome.error, `${what}: answered although it reads the FIFO`);
        assert.ok(outcome.error.message.includes(named), `${what}: ${outcome.error.message}`);
      } else {
        assert.ifError(outcome.error);
        check(outcome.value, head);
      }
    };

    await withTicking(async () => {
      // GitClient: the constructor opens the repository.
      if (GIT_CLIENT_OPEN.includes(planted)) {
        assert.throws(() => new GitClient(root), { message: named });
      } else {
        const client = new GitClient(root);
        const outcomes = await Promise.all(gitClientCalls.map((call) => settled(call.run(client, head), call.name)));
        gitClientCalls.forEach((call, i) =>
          expectOutcome(outcomes[i], call.needs.includes(planted), call.check, `GitClient.${call.name}`));
      }

      // GrepClient: its constructor reads HEAD, refs and the index; the
      // index build in the background reads the objects.
      const seen = [];
      const events = { info() {}, error: (_, m) => seen.push(m) };
      if (OBJECTS.includes(planted)) {
        const grep = new GrepClient([{ path: root }], {}, events);
        const status = async () => (await grep.getWorkspaceStatuses())[0];
        await waitUntil('the failed bootstrap', async () => (await status()).bootstrap === 'failed');
        assert.ok(seen.some((m) => m.includes(named)), JSON.stringify(seen));
        grep.dispose();
      } else {
        assert.throws(() => new GrepClient([{ path: root }], {}, events), { message: named });
      }

      // CodebaseSnapshotClient reads the index and objects itself; libgit2
      // only opens the repository.
      const snapshots = new CodebaseSnapshotClient({ snapshotsBaseDir: `${root}-snapshots` }, events);
      created.push(`${root}-snapshots`);
      const added = await settled(snapshots.addCodebase('u', root, 0), 'addCodebase');
      expectOutcome(added, GIT_CLIENT_OPEN.includes(planted), () => {}, 'addCodebase');
      if (!added.error) {
        const committed = await settled(snapshots.commit('u', 'snapshot'), 'commit');
        assert.ifError(committed.error);
        assert.match(committed.value.commitId, /^[0-9a-f]{40}$/);
      }
      await snapshots.close();

      // GitHistorySession reads refs and objects; its result carries a code.
      const base = scratch('planted-history-');
      const session = new GitHistorySession({ snapshotsBaseDir: base, rpcBaseUrl: server.url, authToken: 't',
                                              requestHeaders: {} });
      const cycle = await settled(session.runCycle(CODEBASE, root), 'runCycle');
      assert.ifError(cycle.error);
      assert.equal(cycle.value.kind, planted === 'index' ? 'Success' : 'Failed', JSON.stringify(cycle.value));
      if (planted !== 'index') assert.equal(cycle.value.error.code, 'cycle_compute');
      session.dispose();

      // GitGraph's walk reads none of them.
      const paths = await settled(new GitGraph(root).getBfsPaths(10), 'getBfsPaths');
      assert.deepEqual(paths.value, [root]);
    });
  });
}

// libgit2 reads the worktree's attribute files of every path a diff shows.
test('a FIFO .gitattributes above a changed file fails the diffs, other calls answer', async () => {
  const root = scratch('planted-attributes-');
  git(root, 'init', '-q', '-b', 'main');
  fs.mkdirSync(path.join(root, 'sub'));
  for (const text of ['one\n', 'two\n']) {
    fs.writeFileSync(path.join(root, 'sub', 'a.txt'), text);
    git(root, 'add', '-A');
    git(root, 'commit', '-qm', text.trim());
  }
  const head = git(root, 'rev-parse', 'HEAD');
  const fifo = path.join(root, 'sub', '.gitattributes');
  execFileSync('mkfifo', [fifo]);
  const client = new GitClient(root);
  await withTicking(async () => {
    for (const call of gitClientCalls) {
      const outcome = await settled(call.run(client, head), call.name);
      if (call.attributes) {
        assert.ok(outcome.error?.message.includes(`not a regular file: ${fifo}`), call.name);
      } else {
        assert.ifError(outcome.error);
      }
    }
  });
});

// A loose object is looked at as libgit2 reads it: one planted as a FIFO
// fails the reads of it at once, in every client, and holds no thread.
test('calls reading a loose object planted as a FIFO fail naming it, and other clients answer', async () => {
  const stuck = repository(true);
  const object = path.join(stuck.root, '.git', 'objects', stuck.head.slice(0, 2), stuck.head.slice(2));
  fs.rmSync(object);
  execFileSync('mkfifo', [object]);

  const clients = Array.from({ length: 32 }, () => new GitClient(stuck.root));
  const calls = clients.map((c) => c.throwIfCommitDoesntExist(stuck.head).then(() => 'answered', (e) => e.message));

  const clean = repository();
  const merkleRoot = scratch('planted-merkle-');
  fs.writeFileSync(path.join(merkleRoot, 'x.txt'), 'x\n');
  const merkle = new MerkleClient({ m: merkleRoot });
  await withTicking(async () => {
    const built = await settled(merkle.build(false, { maxNumFiles: 100 }), 'MerkleClient.build');
    assert.ifError(built.error);
    assert.deepEqual((await settled(merkle.getAllFiles(), 'getAllFiles')).value, [path.join(merkleRoot, 'x.txt')]);
    const sha = await settled(new GitClient(clean.root).getRepoHeadSha(), 'getRepoHeadSha');
    assert.equal(sha.value, clean.head);
    const outcomes = await settled(Promise.all(calls), 'the calls on the FIFO');
    assert.deepEqual(outcomes.value, Array(32).fill(`not a regular file: ${object}`));
  });
  merkle.dispose();
});

// What libgit2 reads besides the files above: files the configuration names,
// loose objects, loose refs. Each case plants one (as a FIFO, or as a link to
// /dev/zero) and names what reads it: `opens` (every class opening the
// repository), the GitClient calls that read it, whether GrepClient's
// background build and the history cycle do. Everything else answers.
const ALL_CALLS = gitClientCalls.map((call) => call.name);
const LIBGIT2_CASES = [
  { what: 'a file include.path names', at: '.git/named.cfg', config: (at) => ['include.path', at], opens: true },
  { what: 'a file includeIf.gitdir names', at: '.git/named.cfg', config: (at) => ['includeIf.gitdir:**.path', at],
    opens: true },
  { what: 'core.attributesFile', at: '.git/named', config: (at) => ['core.attributesFile', at],
    calls: ['getCommitChain with files', 'getCommitVerifyData'], build: true },
  { what: 'the loose commit HEAD names', at: (head) => `.git/objects/${head.slice(0, 2)}/${head.slice(2)}`,
    calls: ALL_CALLS.filter((name) => name !== 'getRepoHeadSha'), build: true, history: true },
  { what: 'an unrelated loose ref', at: '.git/refs/heads/side' },
];

for (const c of LIBGIT2_CASES) {
  for (const kind of ['FIFO', 'link to /dev/zero']) {
    test(`${c.what} as a ${kind}: every class answers or names it`, async () => {
      const { root, head } = repository(true);
      const planted = path.join(root, typeof c.at === 'function' ? c.at(head) : c.at);
      fs.rmSync(planted, { force: true });
      if (kind === 'FIFO') execFileSync('mkfifo', [planted]);
      else fs.symlinkSync('/dev/zero', planted);
      if (c.config) git(root, 'config', ...c.config(planted));
      const named = `not a regular file: ${planted}`;
      const expectOutcome = (outcome, reads, check, what) => {
        if (reads) {
          assert.ok(outcome.error, `${what}: answered although it reads ${c.what}`);
          assert.ok(outcome.error.message.includes(named), `${what}: ${outcome.error.message}`);
        } else {
          assert.ifError(outcome.error);
          check(outcome.value, head);
        }
      };

      await withTicking(async () => {
        if (c.opens) {
          assert.throws(() => new GitClient(root), { message: named });
        } else {
          const client = new GitClient(root);
          const outcomes = await Promise.all(gitClientCalls.map((call) => settled(call.run(client, head), call.name)));
          gitClientCalls.forEach((call, i) =>
            expectOutcome(outcomes[i], (c.calls ?? []).includes(call.name), call.check, `GitClient.${call.name}`));
        }

        const seen = [];
        const events = { info() {}, error: (_, m) => seen.push(m) };
        if (c.opens) {
          assert.throws(() => new GrepClient([{ path: root }], {}, events), { message: named });
        } else if (c.build) {
          // The background build settles: it fails, and says why.
          const grep = new GrepClient([{ path: root }], {}, events);
          await waitUntil('the failed build', async () => (await grep.getWorkspaceStatuses())[0].bootstrap === 'failed');
          grep.dispose();
        }

        const snapshots = new CodebaseSnapshotClient({ snapshotsBaseDir: `${root}-snapshots` }, events);
        created.push(`${root}-snapshots`);
        const added = await settled(snapshots.addCodebase('u', root, 0), 'addCodebase');
        expectOutcome(added, c.opens, () => {}, 'addCodebase');
        await snapshots.close();

        const session = new GitHistorySession({ snapshotsBaseDir: scratch('planted-history-'), rpcBaseUrl: server.url,
                                                authToken: 't', requestHeaders: {} });
        const cycle = await settled(session.runCycle(CODEBASE, root), 'runCycle');
        assert.ifError(cycle.error);
        assert.equal(cycle.value.kind, c.opens || c.history ? 'Failed' : 'Success', JSON.stringify(cycle.value));
        session.dispose();

        const paths = await settled(new GitGraph(root).getBfsPaths(10), 'getBfsPaths');
        assert.deepEqual(paths.value, [root]);
      });
    });
  }
}

// A ref file git refuses is the call's failure, never a missing ref.
test('a damaged packed-refs fails the calls that read refs, naming the line', async () => {
  const { root, head } = repository();
  const packed = path.join(root, '.git', 'packed-refs');
  fs.appendFileSync(packed, 'garbage\n');
  assert.throws(() => execFileSync('git', ['-C', root, 'rev-parse', 'HEAD'], { stdio: 'pipe' }), /unexpected line/);
  const client = new GitClient(root);
  await assert.rejects(client.getRepoHeadSha(), { message: `unexpected line in ${packed}: garbage` });
  await assert.rejects(client.getTotalCommitCount(), { message: `unexpected line in ${packed}: garbage` });
  assert.equal(await client.throwIfCommitDoesntExist(head), undefined);
  const session = new GitHistorySession({ snapshotsBaseDir: scratch('planted-history-'), rpcBaseUrl: server.url,
                                          authToken: 't', requestHeaders: {} });
  const cycle = await session.runCycle(CODEBASE, root);
  assert.equal(cycle.kind, 'Failed', JSON.stringify(cycle));
  session.dispose();
});
