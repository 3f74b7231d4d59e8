'use strict';
// The Node-API layer through its probe module: Events conversion and
// delivery, metric records, promise settlement, callbacks after the
// environment is gone.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const { spawnSync } = require('node:child_process');

const buildDir = process.env.DORVIL_BUILD_DIR || path.join(__dirname, '..', '..', 'build');
const probePath = path.join(buildDir, 'napi_bridge_probe.node');
const probe = require(probePath);

// Callbacks do not hold the event loop; keep it alive while a test waits.
async function withLoop(fn) {
  const keep = setInterval(() => {}, 1000);
  try {
    return await fn();
  } finally {
    clearInterval(keep);
  }
}

function until(predicate, ms = 5000) {
  return new Promise((resolve, reject) => {
    const start = Date.now();
    const tick = () => {
      if (predicate()) return resolve();
      if (Date.now() - start > ms) return reject(new Error('timed out waiting'));
      setTimeout(tick, 5);
    };
    tick();
  });
}

function recorder() {
  const calls = [];
  const make = (name) => (...args) => calls.push([name, ...args]);
  return { calls, make };
}

test('Events conversion errors', () => {
  const fn = () => {};
  const cases = [
    [{}, 'Missing field `info`', 'InvalidArg'],
    [{ info: fn }, 'Missing field `error`', 'InvalidArg'],
    [{ error: fn, info: undefined }, 'Missing field `info`', 'InvalidArg'],
    [{ info: 'text', error: fn }, / on Events\.info$/, 'FunctionExpected'],
    [{ info: fn, error: fn, trace: null }, / on Events\.trace$/, 'FunctionExpected'],
    [{ info: fn, error: fn, metrics: 3 }, / on Events\.metrics$/, 'FunctionExpected'],
    [{ info: fn, error: fn, varnoctlInvocation: {} }, / on Events\.varnoctlInvocation$/, 'FunctionExpected'],
    // The host's own exception while reading wins over ours.
    [undefined, /Cannot convert undefined or null to object/, undefined],
  ];
  for (const [events, message, code] of cases) {
    assert.throws(() => probe.eventsReport(events, []), (e) => {
      if (typeof message === 'string') assert.equal(e.message, message);
      else assert.match(e.message, message);
      if (code) assert.equal(e.code, code);
      return true;
    }, JSON.stringify(events));
  }
  // A missing field reads without a suffix; the first failure wins.
  assert.throws(() => probe.eventsReport({ info: 'x' }, []), / on Events\.info$/);
});

test('Events deliver every report as (null, text) in queue order', () => withLoop(async () => {
  const r = recorder();
  const events = {
    info: r.make('info'), error: r.make('error'), trace: r.make('trace'), varnoctlInvocation: r.make('varnoctl'),
  };
  const ops = [['info', 'a'], ['error', 'b'], ['trace', 'c'], ['info', 'd']];
  for (let i = 0; i < 5; i++) ops.push(['varnoctl', String(i)]);
  probe.eventsReport(events, ops);
  await until(() => r.calls.length === 9);
  assert.deepEqual(r.calls.filter((c) => c[0] === 'info'), [['info', null, 'a'], ['info', null, 'd']]);
  assert.deepEqual(r.calls.filter((c) => c[0] === 'error'), [['error', null, 'b']]);
  assert.deepEqual(r.calls.filter((c) => c[0] === 'trace'), [['trace', null, 'c']]);
  assert.deepEqual(r.calls.filter((c) => c[0] === 'varnoctl').map((c) => c[2]),
    ['success', 'spawn_failed', 'crashed', 'bad_output', 'build_error']);
}));

test('absent optional members drop their reports; the rest still arrive', () => withLoop(async () => {
  const r = recorder();
  probe.eventsReport({ info: r.make('info'), error: r.make('error') },
    [['trace', 'x'], ['varnoctl', '0'], ['info', 'i'], ['error', 'e']]);
  await until(() => r.calls.length === 2);
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.deepEqual(r.calls, [['info', null, 'i'], ['error', null, 'e']]);
}));

test('log routing by level', () => withLoop(async () => {
  const r = recorder();
  const events = { info: r.make('info'), error: r.make('error'), trace: r.make('trace') };
  // level digit (1 error .. 5 trace) followed by the message
  probe.eventsReport(events, [['log', '5t'], ['log', '4d'], ['log', '3i'], ['log', '2w'], ['log', '1e'], ['log', '3']]);
  await until(() => r.calls.length === 5);
  await new Promise((resolve) => setTimeout(resolve, 30));
  assert.deepEqual(r.calls.map((c) => `${c[0]}:${c[2]}`).sort(),
    ['error:e', 'error:w', 'info:i', 'trace:d', 'trace:t']);
}));

test('metric records are exact and only the first recorder receives them', () => withLoop(async () => {
  const first = [];
  const second = [];
  const fn = () => {};
  assert.equal(probe.installMetrics({ info: fn, error: fn }), false);  // no metrics member
  assert.equal(probe.installMetrics({ info: fn, error: fn, metrics: (e, v) => first.push([e, v]) }), true);
  assert.equal(probe.installMetrics({ info: fn, error: fn, metrics: (e, v) => second.push([e, v]) }), false);
  probe.emitMetrics();
  const expected = [
    '{"name":"codebase_snapshot.client.test","tags":{"lane":"scan","outcome":"ok"},"type":"counter","value":3.0}',
    '{"name":"g","tags":{},"type":"gauge","value":-2.0}',
    '{"name":"g","tags":{},"type":"gauge","value":2.0}',
    '{"name":"g","tags":{},"type":"gauge","value":2.0}',
    '{"name":"h","tags":{},"type":"distribution","value":null}',
    '{"name":"h","tags":{},"type":"distribution","value":1.5}',
    '{"name":"h","tags":{},"type":"distribution","value":1.5}',
    '{"name":"c","tags":{},"type":"counter_absolute","value":7.0}',
  ];
  await until(() => first.length === expected.length);
  assert.deepEqual(first.map((c) => c[0]), expected.map(() => null));
  assert.deepEqual(first.map((c) => c[1]), expected);
  assert.deepEqual(second, []);
}));

test('promise settlement', async () => {
  assert.equal(await probe.asyncValue('ok', 'value'), 'value');
  assert.equal(await probe.asyncValue('blocking', 'value'), 'value from the pool');
  const self = { name: 'instance' };
  assert.equal(await probe.asyncValue('ok', 'with this', self), 'with this');
  const rejections = [
    ['error', 'resolve HEAD commit', 'resolve HEAD commit'],
    ['panic-fixed', 'x', 'the index lock was poisoned'],
    ['panic-formatted', '42', 'Panic in async function'],
    ['throw', 'std exception', 'Panic in async function'],
    ['ok', 'converter throws', 'Panic in async function'],
  ];
  for (const [mode, text, message] of rejections) {
    await assert.rejects(probe.asyncValue(mode, text), (e) => {
      assert.ok(e instanceof Error);
      assert.equal(e.code, 'GenericFailure');
      assert.equal(e.message, message);
      return true;
    }, mode);
  }
  // Many concurrent calls settle independently.
  const values = await Promise.all(Array.from({ length: 200 }, (_, i) => probe.asyncValue('ok', String(i))));
  assert.deepEqual(values, Array.from({ length: 200 }, (_, i) => String(i)));
});

test('byte results: Buffer and Float32Array over the body memory, empty ones zero-length', async () => {
  for (const n of [0, 1, 1000, 1 << 20]) {
    const buffer = await probe.asyncBytes(n);
    assert.ok(Buffer.isBuffer(buffer));
    assert.equal(buffer.length, n);
    assert.ok(buffer.every((b, i) => b === i % 251), `bytes of ${n}`);
    const floats = await probe.asyncFloats(n);
    assert.ok(floats instanceof Float32Array);
    assert.equal(floats.length, n);
    assert.equal(floats.byteOffset, 0);
    assert.equal(floats.buffer.byteLength, n * 4);
    assert.ok(floats.every((f, i) => f === i / 4), `floats of ${n}`);
  }
});

test('rejection with a value thrown by JavaScript: the Error itself, else a new Error', async () => {
  const thrown = new TypeError('thrown by the caller');
  thrown.extra = 7;
  await assert.rejects(probe.asyncRejectThrown(() => { throw thrown; }), (e) => e === thrown);
  for (const value of ['a text', 42, { message: 'plain object' }]) {
    await assert.rejects(probe.asyncRejectThrown(() => { throw value; }), (e) => {
      assert.ok(e instanceof Error);
      assert.equal(e.message, 'the callback threw a value that is not an Error');
      assert.equal(e.code, 'GenericFailure');
      return true;
    }, String(value));
  }
});

test('a throwing callback is reported as an uncaught exception', () => {
  // In a child: the test runner itself fails on uncaught exceptions.
  const script = `
    const probe = require(${JSON.stringify(probePath)});
    process.on('uncaughtException', (e) => { console.log('uncaught:' + e.message); process.exit(0); });
    setTimeout(() => process.exit(3), 5000);
    probe.eventsReport({ info: () => { throw new Error('listener failed'); }, error: () => {} }, [['info', 'x']]);`;
  const r = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, 'uncaught:listener failed\n');
});

test('callbacks called after their environment is gone are dropped', async () => {
  const script = `
    const probe = require(${JSON.stringify(probePath)});
    probe.delayedCall(() => {}, 150);
    probe.eventsReport({ info() {}, error() {} }, [['info', 'x']]);
    require('worker_threads').parentPort.postMessage('ready');`;
  for (let i = 0; i < 3; i++) {
    await new Promise((resolve, reject) => {
      const w = new Worker(script, { eval: true });
      w.on('message', () => w.terminate());
      w.on('error', reject);
      w.on('exit', resolve);
    });
  }
  // Let the late calls happen while this process is still alive.
  await new Promise((resolve) => setTimeout(resolve, 300));
});

test('call frame conversions and synchronous panics', () => {
  assert.equal(probe.stringList(['a', 'b']), 2);
  assert.throws(() => probe.stringList('a'), (e) => e.message === 'Given napi value is not an array' && e.code === 'InvalidArg');
  assert.throws(() => probe.stringList(['a', 3]), /: Failed to convert napi value Number into a string$/);
  assert.throws(() => probe.syncPanic(), (e) => e.message === 'sync invariant broken' && e.code === 'GenericFailure');
});
