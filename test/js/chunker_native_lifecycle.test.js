'use strict';
// chunker_native's pools, object lifetimes and environments: parser hand-out
// order, results keeping their tree alive, and loading in worker threads.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { Worker } = require('node:worker_threads');
const fs = require('node:fs');
const { waitUntil } = require('./wait_until');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const modulePath = path.join(buildDir, 'chunker_native.node');
const { ChunkerRouter } = require(modulePath);

// A valid file whose parse takes a noticeable time (deep nesting).
const SLOW_OK = '('.repeat(400000);
// Takes tree-sitter past its one-second limit.
const TIMES_OUT = 'a<'.repeat(495000);
const SMALL_TS = 'function f() { return 1; }\n';

// CPU time, in clock ticks, of the module's runtime threads: it grows while
// a parse runs, which holds its parser for as long.
const CLOCK_TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
function runtimeTicks() {
  let ticks = 0;
  for (const task of fs.readdirSync('/proc/self/task')) {
    let stat;
    try { stat = fs.readFileSync(`/proc/self/task/${task}/stat`, 'utf8'); } catch { continue; }
    const close = stat.lastIndexOf(')');
    if (!stat.slice(stat.indexOf('(') + 1, close).startsWith('chunker-native')) continue;
    const fields = stat.slice(close + 2).split(' ');
    ticks += Number(fields[11]) + Number(fields[12]);  // utime, stime
  }
  return ticks;
}

// Starts a parse that holds its parser for the whole one-second parse limit
// (then rejects), and returns once it is seen parsing (a fifth of a second
// of the runtime's CPU time, which only the parse spends) with the promise
// of its rejection text.
async function holdParser(router, settled) {
  const before = runtimeTicks();
  const held = router.parseFile('ts', 'slow', TIMES_OUT).catch((e) => e.message).then((m) => {
    settled.push('slow');
    return m;
  });
  await waitUntil('the slow parse holding its parser', () => runtimeTicks() - before >= CLOCK_TICKS / 5, 60000);
  return { held };
}

const settledAs = (settled, name, promise) => promise.then((value) => { settled.push(name); return value; });

test('a pool of one makes later parses wait; other languages and larger pools do not', async () => {
  const single = new ChunkerRouter({ maxSize: 1 });
  let settled = [];
  let big = (await holdParser(single, settled)).held;
  // The waiting parse takes a while itself, so that it cannot settle before
  // the slow one whose parser it got.
  const [waited] = await Promise.all([
    settledAs(settled, 'waited', single.parseFile('a.ts', 'waited', SLOW_OK)),
    // The Python pool is independent of the busy TypeScript one.
    settledAs(settled, 'py', single.parseFile('py', 'py', 'x = 1\n')),
  ]);
  assert.equal(await big, 'Failed to parse code');
  assert.equal(waited.path, 'waited');
  assert.deepEqual(settled, ['py', 'slow', 'waited']);
  // With room for two parsers, the small file does not wait.
  const pair = new ChunkerRouter({ maxSize: 2 });
  settled = [];
  big = (await holdParser(pair, settled)).held;
  await settledAs(settled, 'small', pair.parseFile('ts', 'small', SMALL_TS));
  await big;
  assert.deepEqual(settled, ['small', 'slow']);
  // Queued waiters are all served.
  const queued = await Promise.all(Array.from({ length: 5 }, (_, i) => single.parseFile('ts', `q${i}`, SMALL_TS)));
  assert.deepEqual(queued.map((t) => t.path), ['q0', 'q1', 'q2', 'q3', 'q4']);
});

test('many concurrent parses through a small pool all resolve with their own text', async () => {
  const router = new ChunkerRouter({ maxSize: 2 });
  const types = ['ts', 'tsx', 'js', 'py', 'rs', 'cpp', 'c', 'java', 'go', 'md'];
  const trees = await Promise.all(Array.from({ length: 60 }, (_, i) =>
    router.parseFile(types[i % types.length], `f${i}`, `// ${i}\n${SMALL_TS}`)));
  trees.forEach((tree, i) => {
    assert.equal(tree.path, `f${i}`);
    assert.equal(tree.contents, `// ${i}\n${SMALL_TS}`);
  });
});

function runWithGc(source) {
  return execFileSync(process.execPath, ['--expose-gc', '-e', source], {
    encoding: 'utf8', env: { ...process.env, CHUNKER_MODULE: modulePath }, timeout: 60000,
  });
}

test('results keep their tree alive; settled calls release router and tree', () => {
  const out = runWithGc(`
    const assert = require('node:assert/strict');
    const { ChunkerRouter } = require(process.env.CHUNKER_MODULE);
    const settle = () => new Promise((r) => setImmediate(r));
    async function collect() { for (let i = 0; i < 6; i++) { global.gc(); await settle(); } }
    (async () => {
      let router = new ChunkerRouter({ maxSize: 1 });
      const routerRef = new WeakRef(router);
      let tree = await router.parseFile('ts', 'a.ts', 'function f() {\\n  return 1;\\n}\\nconst x = 2;\\n');
      tree.init();
      const treeRef = new WeakRef(tree);
      let chunks = tree.chunk(1, 20);
      let outline = tree.compress([{ start: 0, end: 5 }], 1);
      const rendered = chunks.map((c) => c.render());
      tree = null;
      await collect();
      assert.ok(treeRef.deref(), 'tree collected while its results live');
      assert.deepEqual(chunks.map((c) => c.render()), rendered);
      chunks = null;
      await collect();
      assert.ok(treeRef.deref(), 'tree collected while its outline lives');
      outline.render();
      outline = null;
      await collect();
      assert.equal(treeRef.deref(), undefined, 'tree not collected after its results');

      // A router whose last reference goes during a parse stays until the promise settles.
      const pending = router.parseFile('ts', 'slow.ts', '('.repeat(100000));
      router = null;
      await collect();
      assert.ok(routerRef.deref(), 'router collected during its parse');
      await pending;
      await collect();
      assert.equal(routerRef.deref(), undefined, 'router kept after its parse settled');

      // A call that threw keeps nothing.
      let other = new ChunkerRouter({ maxSize: 1 });
      const otherRef = new WeakRef(other);
      assert.throws(() => other.parseFile(1, 2, 3));
      other = null;
      await collect();
      assert.equal(otherRef.deref(), undefined, 'router kept after a throwing call');
      console.log('ok');
    })().catch((e) => { console.error(e); process.exit(1); });
  `);
  assert.equal(out.trim(), 'ok');
});

function inWorker(source) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true, workerData: modulePath });
    let message;
    worker.on('message', (m) => { message = m; });
    worker.on('error', reject);
    worker.on('exit', (code) => (code === 0 ? resolve(message) : reject(new Error(`worker exit ${code}`))));
  });
}

test('the module loads and unloads in worker threads while the main thread keeps using it', async () => {
  const main = new ChunkerRouter({ maxSize: 1 });
  const parse = `
    const { parentPort, workerData } = require('node:worker_threads');
    const { ChunkerRouter } = require(workerData);
    const router = new ChunkerRouter({ maxSize: 1 });
    router.parseFile('py', 'w.py', 'def f():\\n    return 1\\n')
      .then((tree) => parentPort.postMessage(tree.chunk(1, 100).map((c) => c.render())));
  `;
  for (let round = 0; round < 2; round++) {
    const results = await Promise.all([inWorker(parse), inWorker(parse), main.parseFile('ts', 'm.ts', SMALL_TS)]);
    assert.deepEqual(results[0], ['def f():\n    return 1']);
    assert.deepEqual(results[1], results[0]);
  }
  // A worker torn down in the middle of a parse leaves the process and its pools usable.
  await inWorker(`
    const { workerData } = require('node:worker_threads');
    const { ChunkerRouter } = require(workerData);
    new ChunkerRouter({ maxSize: 1 }).parseFile('ts', 'slow.ts', '('.repeat(200000));
    setTimeout(() => process.exit(0), 5);
  `);
  const tree = await main.parseFile('ts', 'after.ts', SMALL_TS);
  assert.equal(tree.contents, SMALL_TS);
});
