'use strict';
// GrepClient over damaged or unusual repositories: a truncated git index,
// file events with a NUL byte, CRLF lines, merge histories and index files
// damaged on disk. Answers are compared with rg's.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const { GrepClient } = require(path.join(buildDir, 'workspace_native.node'));
const varnoctlPath = path.join(buildDir, 'varnoctl');

const { waitUntil } = require('./wait_until');

function makeRepo(files) {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'grep-index-')));
  const git = (...args) =>
    execFileSync('git', ['-C', root, '-c', 'user.email=t@t', '-c', 'user.name=t', ...args], { encoding: 'utf8' });
  git('init', '-q', '-b', 'main');
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  git('add', '-A');
  git('commit', '-qm', 'fixture');
  return { root, git, remove: () => fs.rmSync(root, { recursive: true, force: true }) };
}

function startClient(root, options = {}) {
  const seen = { info: [], error: [] };
  const client = new GrepClient([{ path: root }], options, {
    info: (_, m) => seen.info.push(m),
    error: (_, m) => seen.error.push(m),
  });
  return { client, seen };
}

const ready = (client) => waitUntil('the index', async () => (await client.getWorkspaceStatuses())[0].ready);

// The query's answer once the index can give one, as file -> line numbers.
async function indexAnswer(client, root, pattern, options) {
  return waitUntil(`an answer for ${pattern}`, async () => {
    const result = await client.query([root], pattern, options);
    if (!result) return null;
    const files = {};
    for (const file of result[root].byFile) files[file.file] = file.matches.map((m) => m.lineNumber);
    return files;
  });
}

function rgAnswer(root, pattern, options) {
  const flags = ['--no-config', '--json', '-a', '-m', '100'];
  if (options.literal !== false) flags.push('-F');
  let out = '';
  try {
    out = execFileSync('rg', [...flags, '-e', pattern, '--', root], { encoding: 'utf8' });
  } catch (error) {
    out = error.stdout ?? '';
  }
  const files = {};
  for (const line of out.split('\n').filter(Boolean)) {
    const record = JSON.parse(line);
    if (record.type !== 'match') continue;
    (files[path.relative(root, record.data.path.text)] ??= []).push(record.data.line_number);
  }
  return files;
}

function cacheDir(root) {
  return path.join(root, '.git', 'dorvil', 'varno');
}

function indexDirs(root) {
  const dir = cacheDir(root);
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir).filter((name) => /^[0-9a-f]{40}$/.test(name)).map((name) => path.join(dir, name));
}

test('a truncated git index fails the constructor', () => {
  const repo = makeRepo({ 'a.txt': 'a\n' });
  try {
    const index = path.join(repo.root, '.git', 'index');
    fs.writeFileSync(index, Buffer.alloc(10));
    assert.throws(() => startClient(repo.root),
      { message: `git index file ${index} is truncated (10 bytes, minimum 32)` });
    fs.writeFileSync(index, Buffer.alloc(64, 0x41));
    assert.throws(() => startClient(repo.root), (e) => e.message.length > 0);
  } finally {
    repo.remove();
  }
});

test('a file event holding a NUL byte is ignored and later edits show', async () => {
  const repo = makeRepo({ 'a.txt': 'alpha\n', 'src/b.txt': 'beta\n' });
  const { client } = startClient(repo.root);
  try {
    await ready(client);
    const rss = process.memoryUsage().rss;
    client.onDidCreate(`${repo.root}/\0x`);
    client.onDidChange(`${repo.root}/src\0/b.txt`);
    fs.writeFileSync(path.join(repo.root, 'a.txt'), 'alpha gamma\n');
    client.onDidChange(path.join(repo.root, 'a.txt'));
    await waitUntil('the edit', async () => {
      const result = await client.query([repo.root], 'gamma', {});
      return result && result[repo.root].byFile.length === 1;
    });
    assert.ok(process.memoryUsage().rss - rss < 200 * 1024 * 1024, 'memory stays flat');
  } finally {
    client.dispose();
    repo.remove();
  }
});

test('a pattern ending in a carriage return finds CRLF lines as rg does', async () => {
  const repo = makeRepo({ 'crlf.txt': 'one needle\r\ntwo\r\n', 'lf.txt': 'needle\n', 'mid.txt': 'needle\rhay\n' });
  const { client } = startClient(repo.root);
  try {
    await ready(client);
    for (const [pattern, options] of [['needle\\r', { literal: false }], ['needle\\r$', { literal: false }],
      ['needle\r', {}]]) {
      const want = rgAnswer(repo.root, pattern, options);
      assert.ok(Object.keys(want).length > 0, pattern);
      assert.deepEqual(await indexAnswer(client, repo.root, pattern, options), want, pattern);
    }
  } finally {
    client.dispose();
    repo.remove();
  }
});

test('a link is searched by its own text, as indexed, and never followed', async () => {
  const outside = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'grep-outside-')));
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'secret outside\n');
  const repo = makeRepo({ 'b.txt': 'x b.txt\n', 'c.txt': 'see c\n' });
  fs.symlinkSync('b.txt', path.join(repo.root, 'a'));
  fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(repo.root, 'out'));
  repo.git('add', '-A');
  repo.git('commit', '-qm', 'links');
  const { client } = startClient(repo.root);
  const lines = async (pattern) => {
    const result = await waitUntil(pattern, () => client.query([repo.root], pattern, { literal: false }));
    return Object.fromEntries(result[repo.root].byFile.map((f) => [f.file, f.matches.map((m) => m.content)]));
  };
  try {
    await ready(client);
    assert.deepEqual(await lines('b\\.txt'), { 'b.txt': ['x b.txt\n'], a: ['b.txt'] });
    assert.deepEqual(await lines('x b\\.t'), { 'b.txt': ['x b.txt\n'] });
    assert.deepEqual(await lines('secret'), { out: [path.join(outside, 'secret.txt')] });
    assert.deepEqual(await lines('secret outside'), {});
    // A link changed in the worktree is indexed by its new text.
    fs.rmSync(path.join(repo.root, 'a'));
    fs.symlinkSync('c.txt', path.join(repo.root, 'a'));
    fs.writeFileSync(path.join(repo.root, 'fresh.txt'), 'fresh mark\n');
    client.onDidChange(path.join(repo.root, 'a'));
    client.onDidCreate(path.join(repo.root, 'fresh.txt'));
    await waitUntil('the refresh', async () => (await client.query([repo.root], 'fresh mark', {}))?.[repo.root].byFile.length);
    assert.deepEqual(await lines('c\\.txt'), { a: ['c.txt'] });
    assert.deepEqual(await lines('see c'), { 'c.txt': ['see c\n'] });
  } finally {
    client.dispose();
    repo.remove();
    fs.rmSync(outside, { recursive: true, force: true });
  }
});

test('both builders reuse their index on a history with merges', async () => {
  for (const options of [{}, { varnoctlPath }]) {
    const repo = makeRepo({ 'base.txt': 'base\n' });
    try {
      for (const branch of ['one', 'two', 'three']) {
        repo.git('checkout', '-q', '-b', branch, 'main');
        for (let i = 0; i < 4; i++) {
          fs.writeFileSync(path.join(repo.root, `${branch}.txt`), `${branch} ${i}\n`);
          repo.git('add', '-A');
          repo.git('commit', '-qm', `${branch} ${i}`);
        }
        repo.git('checkout', '-q', 'main');
        repo.git('merge', '-q', '--no-ff', '-m', `merge ${branch}`, branch);
      }
      const settings = { ...options, maxIndexRevisionDiff: 5 };
      const first = startClient(repo.root, settings);
      await ready(first.client);
      first.client.dispose();
      const [dir] = indexDirs(repo.root);
      const metadata = JSON.parse(fs.readFileSync(path.join(dir, 'metadata.json'), 'utf8'));
      assert.equal(metadata.git_revision, Number(repo.git('rev-list', '--count', 'HEAD').trim()));
      const second = startClient(repo.root, settings);
      await ready(second.client);
      second.client.dispose();
      assert.ok(second.seen.info.some((m) => m.includes('is 0 commits away')), second.seen.info.join('\n'));
      assert.ok(!second.seen.info.some((m) => m.startsWith('starting index build')), second.seen.info.join('\n'));
      assert.deepEqual(indexDirs(repo.root), [dir]);
    } finally {
      repo.remove();
    }
  }
});

const DAMAGE = {
  truncated: (bytes) => bytes.subarray(0, Math.floor(bytes.length / 2)),
  'zero-filled': (bytes) => Buffer.alloc(bytes.length),
  // The top bit of the first n-gram key (after the 16-byte header): the
  // smallest key becomes larger than the next.
  'bit-flipped': (bytes) => {
    const copy = Buffer.from(bytes);
    copy[16 + 3] ^= 0x80;
    return copy;
  },
};
const CASES = [['index.bin', 'truncated'], ['index.bin', 'zero-filled'], ['index.bin', 'bit-flipped'],
  ['postings.bin', 'truncated'], ['postings.bin', 'zero-filled']];

test('damaged index files are rebuilt and answers equal rg', async () => {
  const files = {};
  for (let i = 0; i < 20; i++) files[`f${i}.txt`] = `line ${i} needle${i % 3}\nhay ${i}\n`;
  const repo = makeRepo(files);
  try {
    const first = startClient(repo.root);
    await ready(first.client);
    first.client.dispose();
    for (const [file, kind] of CASES) {
      const what = `${kind} ${file}`;
      // Damaged while no client runs, as a crash leaves it; the client that
      // opens it rebuilds it.
      const [dir] = indexDirs(repo.root);
      const target = path.join(dir, file);
      const damaged = DAMAGE[kind](fs.readFileSync(target));
      fs.writeFileSync(target, damaged);
      const { client, seen } = startClient(repo.root);
      try {
        for (const pattern of ['needle0', 'needle1', 'needle2', 'hay 1', 'line']) {
          assert.deepEqual(await indexAnswer(client, repo.root, pattern, {}), rgAnswer(repo.root, pattern, {}),
            `${what}: ${pattern}`);
        }
        assert.ok(seen.error.some((m) => m.startsWith('failed to deserialize disk index') ||
          m.includes('is corrupt; rebuilding it')), `${what}: ${seen.error.join('\n')}`);
        await ready(client);
        const [rebuilt] = indexDirs(repo.root);
        assert.notDeepEqual(fs.readFileSync(path.join(rebuilt, file)), damaged, what);
      } finally {
        client.dispose();
      }
    }
  } finally {
    repo.remove();
  }
});

// Runs `script` in a node that cannot read what its mode forbids: as root,
// without the capabilities that let root read every file.
function runWithoutReadOverride(script) {
  const env = { ...process.env };
  const preload = env.LD_PRELOAD;
  delete env.LD_PRELOAD;  // setpriv itself runs without it
  const node = [...(preload ? ['env', `LD_PRELOAD=${preload}`] : []), process.execPath, '-e', script];
  const [command, ...args] = process.getuid() === 0
    ? ['setpriv', '--bounding-set=-dac_override,-dac_read_search', ...node] : node;
  const run = spawnSync(command, args, { encoding: 'utf8', env, timeout: 120000 });
  assert.equal(run.status, 0, `${run.stdout}\n${run.stderr}`);
  return JSON.parse(run.stdout.trim().split('\n').pop());
}

// Root reads every file; without the capability to drop, the case cannot be made.
const cannotMakeUnreadable = process.getuid() === 0 &&
  spawnSync('setpriv', ['--bounding-set=-dac_override,-dac_read_search', 'true']).status !== 0 &&
  'setpriv cannot drop the capabilities that let root read every file';

test('a tracked file that cannot be read is left out until its next event, with both builders',
  { skip: cannotMakeUnreadable }, () => {
  const script = `
    const { execFileSync, spawnSync } = require('node:child_process');
    const fs = require('node:fs');
    const os = require('node:os');
    const path = require('node:path');
    const { GrepClient } = require(${JSON.stringify(path.join(buildDir, 'workspace_native.node'))});
    const { waitUntil } = require(${JSON.stringify(path.join(__dirname, 'wait_until.js'))});
    const rg = (root) => {
      let out = '';
      try { out = execFileSync('rg', ['--no-config', '--json', '-F', 'needle', root], { encoding: 'utf8' }); }
      catch (error) { out = error.stdout ?? ''; }
      return out.split('\\n').filter((l) => l.startsWith('{"type":"match"'))
        .map((l) => path.relative(root, JSON.parse(l).data.path.text)).sort();
    };
    const ours = async (client, root) => {
      const result = await client.query([root], 'needle', {});
      return result && result[root].byFile.map((f) => f.file).sort();
    };
    (async () => {
      const report = [];
      for (const options of [{}, { varnoctlPath: ${JSON.stringify(varnoctlPath)} }]) {
        const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'grep-unreadable-')));
        const git = (...args) => execFileSync('git', ['-C', root, '-c', 'user.email=t@t', '-c', 'user.name=t', ...args]);
        git('init', '-q');
        fs.mkdirSync(path.join(root, 'sub', 'deep'), { recursive: true });
        const write = (name, text) => fs.writeFileSync(path.join(root, name), text + '\\n');
        for (const [name, text] of [['a.txt', 'alpha needle'], ['b.txt', 'beta needle'], ['sub/c.txt', 'gamma'],
          ['sub/deep/d.txt', 'delta needle'], ['sub/deep/e.txt', 'epsilon']])
          write(name, text);
        git('add', '-A');
        git('commit', '-qm', 'fixture');
        // Beside the unreadable files: a staged file, an untracked one and
        // an edit, which the worktree's state must still carry.
        write('staged.txt', 'staged needle');
        git('add', 'staged.txt');
        write('untracked.txt', 'untracked needle');
        write('sub/deep/e.txt', 'epsilon needle');
        const lockedFiles = ['b.txt', 'sub/deep/d.txt'].map((name) => path.join(root, name));
        for (const file of lockedFiles) fs.chmodSync(file, 0);
        let readable = false;
        for (const file of lockedFiles) {
          try { fs.accessSync(file, fs.constants.R_OK); readable = true; } catch {}
        }
        const errors = [];
        const client = new GrepClient([{ path: root }], options, { info() {}, error: (_, m) => errors.push(m) });
        try {
          const status = await waitUntil('the bootstrap', async () => {
            const s = (await client.getWorkspaceStatuses())[0];
            return (s.ready || (s.bootstrap && s.bootstrap !== 'in_progress')) && s;
          });
          const locked_answer = status.ready ? await waitUntil('an answer', () => ours(client, root)) : null;
          const locked_rg = rg(root);
          for (const file of lockedFiles) {
            fs.chmodSync(file, 0o644);
            client.onDidChange(file);
          }
          const want = rg(root);
          const after = status.ready ? await waitUntil('the file back', async () => {
            const got = await ours(client, root);
            return got && got.join() === want.join() && got;
          }) : null;
          report.push({ readable, ready: Boolean(status.ready), locked_answer, locked_rg, after, want,
            logged: lockedFiles.map((file) => errors.some((m) => m.startsWith("cannot read '" + path.relative(root, file) + "'"))) });
        } finally {
          client.dispose();
          fs.rmSync(root, { recursive: true, force: true });
        }
      }
      console.log(JSON.stringify(report));
    })().catch((error) => { console.error(error); process.exit(1); });`;
  for (const run of runWithoutReadOverride(script)) {
    assert.equal(run.readable, false, 'the fixture file must be unreadable');
    assert.equal(run.ready, true, 'the workspace is searchable');
    assert.deepEqual(run.locked_rg, ['a.txt', 'staged.txt', 'sub/deep/e.txt', 'untracked.txt']);
    assert.deepEqual(run.locked_answer, run.locked_rg);
    assert.deepEqual(run.logged, [true, true], 'each file left out is logged');
    assert.deepEqual(run.want, ['a.txt', 'b.txt', 'staged.txt', 'sub/deep/d.txt', 'sub/deep/e.txt', 'untracked.txt']);
    assert.deepEqual(run.after, run.want);
  }
});

test('a workspace whose bootstrap failed is bootstrapped again on its next file event', async () => {
  // No commit yet: the bootstrap fails on the unborn HEAD.
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'grep-index-')));
  const git = (...args) => execFileSync('git', ['-C', root, '-c', 'user.email=t@t', '-c', 'user.name=t', ...args]);
  git('init', '-q');
  fs.writeFileSync(path.join(root, 'a.txt'), 'alpha needle\n');
  const { client } = startClient(root);
  try {
    const failed = await waitUntil('the bootstrap', async () => {
      const status = (await client.getWorkspaceStatuses())[0];
      return status.bootstrap && status.bootstrap !== 'in_progress' && status;
    });
    assert.equal(failed.bootstrap, 'failed');
    assert.equal(await client.query([root], 'needle', {}), null);
    git('add', '-A');
    git('commit', '-qm', 'first');
    fs.writeFileSync(path.join(root, 'b.txt'), 'beta needle\n');
    client.onDidCreate(path.join(root, 'b.txt'));
    assert.deepEqual(await indexAnswer(client, root, 'needle', {}), rgAnswer(root, 'needle', {}));
    await ready(client);
  } finally {
    client.dispose();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
