'use strict';
// GitClient against the git CLI on a history built for the purpose: a merge
// of two branches (3 and 2 commits) over a root, an exact rename, a rename
// with edits, a binary file, an empty commit, a committer zone offset and
// fixed dates.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const native = require(path.join(buildDir, 'workspace_native.node'));
const { GitClient, CommitChainGetFiles, CommitFileStatus } = native;

const created = [];
process.on('exit', () => created.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));

const baseEnv = {
  ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_AUTHOR_NAME: 'Ann Author', GIT_AUTHOR_EMAIL: 'a@a',
  GIT_COMMITTER_NAME: 'Cy', GIT_COMMITTER_EMAIL: 'c@c', HOME: os.tmpdir(),
};
let tick = 1700000000;
function git(cwd, ...args) {
  tick += 60;
  const env = { ...baseEnv, GIT_COMMITTER_DATE: `${tick} +0200`, GIT_AUTHOR_DATE: `${tick - 5000} -0700` };
  return execFileSync('git', args, { cwd, env, encoding: 'utf8', maxBuffer: 1 << 26 });
}
const write = (dir, rel, content) => {
  fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
  fs.writeFileSync(path.join(dir, rel), content);
};
const tmp = (prefix) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  created.push(dir);
  return dir;
};

function history() {
  const dir = tmp('git-client-');
  git(dir, 'init', '-q', '-b', 'main');
  write(dir, 'b.txt', 'bee\n');
  write(dir, 'a/x.txt', 'x\n');
  write(dir, 'a.txt', 'one\ntwo\nthree\n');
  write(dir, 'keep.txt', 'line 1\nline 2\nline 3\nline 4\nline 5\nline 6\n');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'root commit\n\nwith body');
  git(dir, 'checkout', '-q', '-b', 'side');
  for (let i = 0; i < 2; i++) {
    write(dir, `side${i}.txt`, `side ${i}\n`);
    git(dir, 'add', '-A');
    git(dir, 'commit', '-q', '-m', `side ${i}`);
  }
  git(dir, 'checkout', '-q', 'main');
  git(dir, 'mv', 'b.txt', 'renamed.txt');
  git(dir, 'commit', '-q', '-m', 'exact rename');
  git(dir, 'mv', 'keep.txt', 'kept.txt');
  write(dir, 'kept.txt', 'line 1\nline 2\nchanged\nline 4\nline 5\nline 6\nline 7\n');
  write(dir, 'bin.dat', Buffer.from([0, 1, 2, 0, 255, 0]));
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'rename with edits, binary');
  write(dir, 'bin.dat', Buffer.from([0, 9, 9, 0, 255, 0, 7]));
  write(dir, 'a.txt', 'one\n2\nthree\nfour\n');
  git(dir, 'add', '-A');
  git(dir, 'commit', '-q', '-m', 'binary change');
  git(dir, 'merge', '-q', '--no-ff', '-m', 'merge side', 'side');
  git(dir, 'commit', '-q', '--allow-empty', '-m', 'empty');
  return dir;
}

const STATUS = { A: 0, D: 1, M: 2, R: 3 };

// The chain as git sees it.
function expectedChain(dir, n) {
  const ids = git(dir, 'log', '--first-parent', `-n${n}`, '--format=%H').trim().split('\n');
  return ids.map((id) => {
    const field = (f) => git(dir, 'log', '-1', `--format=${f}`, id);
    const parents = field('%P').trim();
    // Against the first parent (a merge included), or the root's whole tree.
    const sides = parents ? [`${id}^1`, id] : ['--root', id];
    const numstat = git(dir, 'diff-tree', '-r', '-M100%', '--no-commit-id', '--numstat', ...sides).trim();
    const status = git(dir, 'diff-tree', '-r', '-M100%', '--no-commit-id', '--name-status', ...sides).trim();
    const files = status ? status.split('\n').map((line, i) => {
      const [code, from, to] = line.split('\t');
      const [add, del] = numstat.split('\n')[i].split('\t');
      return {
        from, to: to ?? from, additions: add === '-' ? 0 : Number(add), deletions: del === '-' ? 0 : Number(del),
        status: STATUS[code[0]],
      };
    }) : [];
    return {
      sha: id, date: Number(field('%ct').trim()) * 1000, message: git(dir, 'cat-file', 'commit', id).split('\n\n').slice(1).join('\n\n'),
      author: field('%an').trim(), parents: parents ? parents.split(' ') : [], files,
    };
  });
}

const sortFiles = (entries) => entries.map((e) => ({ ...e, files: [...e.files].sort((x, y) => (x.to + x.from).localeCompare(y.to + y.from)) }));

test('class shape and enums', () => {
  assert.deepEqual(Object.getOwnPropertyNames(GitClient.prototype),
    ['getCommitChain', 'getCommitVerifyData', 'getRepoHeadSha', 'getTotalCommitCount', 'getVerifyCommit', 'throwIfCommitDoesntExist', 'constructor']);
  assert.deepEqual({ ...CommitChainGetFiles }, { DoGetFiles: 0, DontGetFiles: 1 });
  assert.deepEqual({ ...CommitFileStatus }, { Added: 0, Deleted: 1, Modified: 2, Renamed: 3 });
});

test('getCommitChain agrees with git log --first-parent and diff-tree', async () => {
  const dir = history();
  const client = new GitClient(dir);
  const head = git(dir, 'rev-parse', 'HEAD').trim();
  const chain = await client.getCommitChain(head, 100, CommitChainGetFiles.DoGetFiles);
  assert.deepEqual(sortFiles(chain), sortFiles(expectedChain(dir, 100)));
  assert.equal(chain.length, 6);
  const renamed = chain.find((e) => e.message.startsWith('exact rename'));
  assert.deepEqual(renamed.files, [{ from: 'b.txt', to: 'renamed.txt', additions: 0, deletions: 0, status: 3 }]);
  const short = await client.getCommitChain(head, 2, CommitChainGetFiles.DontGetFiles);
  assert.equal(short.length, 2);
  assert.ok(short.every((e) => Array.isArray(e.files) && e.files.length === 0));
  assert.equal(short[0].parents.length, 1);
  assert.equal(short[1].parents.length, 2, 'the merge lists both parents');
  assert.deepEqual(await client.getCommitChain('0'.repeat(40), 0, 0), []);
  await assert.rejects(client.getCommitChain('f'.repeat(40), 1, 0), { message: 'Failed to get commit data: Failed to find commit' });
  assert.equal((await client.getCommitChain(head.toUpperCase(), 1, 1))[0].sha, head);
});

test('a commit id that is not 40 hexadecimal digits rejects before any work', async () => {
  const dir = history();
  const client = new GitClient(dir);
  const head = git(dir, 'rev-parse', 'HEAD').trim();
  // A poisoned client rejects every call that reaches its repository: these
  // never do.
  process.env.DORVIL_GIT_CLIENT_TEST_PANIC = 'get_total_commit_count';
  try {
    await assert.rejects(client.getTotalCommitCount(), { message: 'Panic occurred in get_total_commit_count' });
  } finally {
    delete process.env.DORVIL_GIT_CLIENT_TEST_PANIC;
  }
  const huge = 'a'.repeat(64 << 20);
  const ids = ['', 'xyz', head.slice(0, 7), head.slice(0, 39), head + 'a', 'g' + head.slice(1), '\u00e9' + head.slice(1),
    head.slice(0, 39) + '\u0661', ` ${head.slice(1)}`, huge];
  for (const id of ids) {
    const calls = [client.getCommitChain(id, 1, 0), client.getCommitChain(id, 0, 0),
      client.getCommitVerifyData(id), client.throwIfCommitDoesntExist(id)];
    for (const call of calls) await assert.rejects(call, { message: 'invalid commit id', code: 'GenericFailure' }, id.slice(0, 50));
  }
  await assert.rejects(client.getCommitChain(head, 1, 0), { message: /^Failed to get commit data: Failed to lock repo/ });
  // A value that is not a string still throws as any string argument does.
  assert.throws(() => client.getCommitVerifyData(5), /into a string/);
});

test('getCommitChain compares trees alone: no index, no unchanged subtree', async () => {
  const dir = tmp('git-client-shapes-');
  git(dir, 'init', '-q', '-b', 'main');
  const commit = (message) => { git(dir, 'add', '-A'); git(dir, 'commit', '-q', '-m', message); };
  write(dir, 'a/b/c/f.txt', '1\n');
  write(dir, 'a/b/g.txt', '2\n');
  write(dir, 'x/y.txt', 'y\n');
  write(dir, 'same/deep/k.txt', 'kept\n');
  write(dir, '!neg', 'n\n');
  write(dir, 'st*r', 's\n');
  write(dir, 'text.bin', 'counted as binary\n');
  write(dir, '.gitattributes', '*.bin -diff\n');
  commit('root');
  write(dir, 'a/b/c/f.txt', '1\n11\n');
  write(dir, 'text.bin', 'counted as binary\nstill\n');
  commit('deep change, and a file the attributes make binary');
  fs.rmSync(path.join(dir, 'x'), { recursive: true });
  write(dir, 'x', 'now a file\n');
  commit('directory to file');
  fs.rmSync(path.join(dir, 'x'));
  write(dir, 'x/z.txt', 'z\n');
  commit('file to directory');
  write(dir, '!neg', 'n\nn2\n');
  write(dir, 'st*r', 's\ns2\n');
  commit('names that look like patterns');
  fs.rmSync(path.join(dir, 'a'), { recursive: true });
  commit('delete a tree');

  const expected = expectedChain(dir, 5);
  // A damaged index, and an unchanged subtree whose object is gone: neither
  // is needed to compare a commit with its parent.
  fs.writeFileSync(path.join(dir, '.git', 'index'), 'DIRC garbage');
  const same = git(dir, 'rev-parse', 'HEAD:same').trim();
  fs.rmSync(path.join(dir, '.git', 'objects', same.slice(0, 2), same.slice(2)));
  const client = new GitClient(dir);
  const head = git(dir, 'rev-parse', 'HEAD').trim();
  const chain = await client.getCommitChain(head, 5, CommitChainGetFiles.DoGetFiles);
  assert.deepEqual(sortFiles(chain), sortFiles(expected));
  assert.deepEqual(chain.map((e) => e.files.length), [2, 2, 2, 2, 2]);
  assert.deepEqual(chain[4].files.map((f) => [f.to, f.additions, f.deletions]).sort(),
    [['a/b/c/f.txt', 1, 0], ['text.bin', 0, 0]]);

  // A subtree that differs must be read: its loss fails the chain with the
  // library's text, as the library's own comparison failed it.
  const changed = git(dir, 'rev-parse', 'HEAD~4:a/b').trim();
  fs.rmSync(path.join(dir, '.git', 'objects', changed.slice(0, 2), changed.slice(2)));
  await assert.rejects(new GitClient(dir).getCommitChain(head, 5, CommitChainGetFiles.DoGetFiles),
    { message: `Failed to get commit data: object not found - no match for id (${changed}); class=Odb (9); code=NotFound (-3)` });
});

test('argument conversion errors are thrown before any promise', () => {
  const client = new GitClient(history());
  assert.throws(() => client.getCommitChain('a', 1, 2),
    { message: 'value `2` does not match any variant of enum `CommitChainGetFiles`', code: 'InvalidArg' });
  assert.throws(() => client.getCommitChain('a', 1, 'x'), /^Error: Failed to convert napi value into enum `CommitChainGetFiles`\. /);
  assert.throws(() => client.getCommitChain(1, 1, 0));
});

test('constructor: no upward search', () => {
  const dir = history();
  assert.throws(() => new GitClient(path.join(dir, 'a')), { message: `Failed to open repository at ${path.join(dir, 'a')}` });
  assert.throws(() => new GitClient(path.join(dir, 'nope')), /Failed to open repository at/);
});

test('head, count and existence against git', async () => {
  const dir = history();
  const client = new GitClient(dir);
  const head = git(dir, 'rev-parse', 'HEAD').trim();
  assert.equal(await client.getRepoHeadSha(), head);
  assert.equal(await client.getTotalCommitCount(), Number(git(dir, 'rev-list', '--count', 'HEAD').trim()));
  assert.equal(await client.getTotalCommitCount(), 8);
  assert.equal(await client.throwIfCommitDoesntExist(head.toUpperCase()), undefined);
  await assert.rejects(client.throwIfCommitDoesntExist('0'.repeat(40)), { message: 'Failed to find commit' });
  const tree = git(dir, 'rev-parse', 'HEAD^{tree}').trim();
  await assert.rejects(client.throwIfCommitDoesntExist(tree), { message: 'Failed to find commit' });
  git(dir, 'checkout', '-q', '--detach', 'HEAD~1');
  assert.equal(await client.getRepoHeadSha(), git(dir, 'rev-parse', 'HEAD').trim());

  // The library's walk where a commit graph lists the commits, ours where
  // none does: the same count; a commit that cannot be read fails the count.
  git(dir, 'commit-graph', 'write', '--reachable');
  assert.equal(await new GitClient(dir).getTotalCommitCount(), Number(git(dir, 'rev-list', '--count', 'HEAD').trim()));
  fs.rmSync(path.join(dir, '.git', 'objects', 'info', 'commit-graph'));
  const root = git(dir, 'rev-list', '--max-parents=0', 'HEAD').trim();
  fs.rmSync(path.join(dir, '.git', 'objects', root.slice(0, 2), root.slice(2)));
  await assert.rejects(new GitClient(dir).getTotalCommitCount(),
    { message: `object not found - no match for id (${root}); class=Odb (9); code=NotFound (-3)` });

  const empty = tmp('git-client-empty-');
  git(empty, 'init', '-q', '-b', 'main');
  const fresh = new GitClient(empty);
  assert.equal(await fresh.getRepoHeadSha(), null);
  // libgit2's message and class; its code here is the generic one, which adds no part.
  await assert.rejects(fresh.getTotalCommitCount(), { message: "reference 'refs/heads/main' not found; class=Reference (4)" });
  await assert.rejects(fresh.getVerifyCommit(), { message: 'Failed to get HEAD reference' });
});

test('getVerifyCommit: the commit chosen from git log and diff-tree --quiet', async () => {
  const dir = history();
  const client = new GitClient(dir);
  // All commits are years old: the newest first-parent commit that changes something.
  const lines = git(dir, 'log', '--first-parent', '--format=%H %ct').trim().split('\n').map((l) => l.split(' '));
  const cutoff = Math.floor(Date.now() / 1000) - 2592000;
  const changes = (id) => {
    // Against the first parent, as for a merge.
    const parents = git(dir, 'log', '-1', '--format=%P', id).trim();
    const sides = parents ? [`${id}^1`, id] : ['--root', id];
    try { execFileSync('git', ['diff-tree', '--quiet', ...sides], { cwd: dir }); return false; } catch { return true; }
  };
  const expected = lines.find(([id, ct]) => Number(ct) <= cutoff && changes(id))[0];
  assert.equal(await client.getVerifyCommit(), expected);

  // Every commit recent: the root commit when it has files.
  const young = tmp('git-client-young-');
  git(young, 'init', '-q');
  write(young, 'f.txt', 'f\n');
  execFileSync('git', ['add', '-A'], { cwd: young });
  execFileSync('git', ['commit', '-q', '-m', 'root'], { cwd: young, env: { ...baseEnv } });
  execFileSync('git', ['commit', '-q', '--allow-empty', '-m', 'e'], { cwd: young, env: { ...baseEnv } });
  assert.equal(await new GitClient(young).getVerifyCommit(), execFileSync('git', ['rev-list', '--max-parents=0', 'HEAD'], { cwd: young, encoding: 'utf8' }).trim());

  // Nothing ever changed.
  const hollow = tmp('git-client-hollow-');
  git(hollow, 'init', '-q');
  git(hollow, 'commit', '-q', '--allow-empty', '-m', 'nothing');
  await assert.rejects(new GitClient(hollow).getVerifyCommit(), { message: 'No suitable commit found' });
});

test('getCommitVerifyData: byte order, bare-name fallback, U+FFFD at byte 1000', async () => {
  const dir = history();
  const client = new GitClient(dir);
  const root = git(dir, 'rev-list', '--max-parents=0', 'HEAD').trim();
  const data = await client.getCommitVerifyData(root);
  assert.deepEqual(data, {
    commitTime: Number(git(dir, 'log', '-1', '--format=%ct', root).trim()), fileContent: 'one\ntwo\nthree\n', filePath: 'a.txt',
  });

  const repo = tmp('git-client-verify-');
  git(repo, 'init', '-q');
  write(repo, 'src/util.c', 'int x;\n');
  git(repo, 'add', '-A');
  git(repo, 'commit', '-q', '-m', 'c1');
  write(repo, 'bin.dat', Buffer.from([0, 1, 0]));
  write(repo, 'empty.txt', '');
  git(repo, 'add', '-A');
  git(repo, 'commit', '-q', '-m', 'c2');
  const c2 = new GitClient(repo);
  assert.equal((await c2.getCommitVerifyData(git(repo, 'rev-parse', 'HEAD').trim())).filePath, 'util.c');

  write(repo, 'long.txt', 'a'.repeat(999) + 'é' + 'tail'.repeat(2000));
  git(repo, 'add', '-A');
  git(repo, 'commit', '-q', '-m', 'c3');
  const long = await c2.getCommitVerifyData(git(repo, 'rev-parse', 'HEAD').trim());
  assert.equal(long.filePath, 'long.txt');
  assert.equal(long.fileContent, 'a'.repeat(999) + '\uFFFD');

  await assert.rejects(c2.getCommitVerifyData('1234567'.repeat(5) + '12345'), { message: 'Failed to find commit' });

  const binary = tmp('git-client-binary-');
  git(binary, 'init', '-q');
  write(binary, 'only.bin', Buffer.from([0, 0, 1]));
  git(binary, 'add', '-A');
  git(binary, 'commit', '-q', '-m', 'bin');
  await assert.rejects(new GitClient(binary).getCommitVerifyData(git(binary, 'rev-parse', 'HEAD').trim()),
    { message: 'No suitable file found in the commit' });
});

test('a body that fails while holding the lock poisons the client', async () => {
  const dir = history();
  const client = new GitClient(dir);
  process.env.DORVIL_GIT_CLIENT_TEST_PANIC = 'get_total_commit_count';
  try {
    await assert.rejects(client.getTotalCommitCount(), { message: 'Panic occurred in get_total_commit_count' });
  } finally {
    delete process.env.DORVIL_GIT_CLIENT_TEST_PANIC;
  }
  const poisoned = 'Failed to lock repo: poisoned lock: another task failed inside';
  await assert.rejects(client.getRepoHeadSha(), { message: poisoned });
  await assert.rejects(client.throwIfCommitDoesntExist('a'.repeat(40)), { message: poisoned });
  await assert.rejects(client.getCommitChain('a'.repeat(40), 1, 0), { message: `Failed to get commit data: ${poisoned}` });
  assert.equal(typeof await new GitClient(dir).getRepoHeadSha(), 'string');
});
