'use strict';
// GrepClient's JavaScript surface: members, argument and option conversions
// with their errors, the unsupported-reason cell, listeners and dispose.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const modulePath = path.join(buildDir, 'workspace_native.node');
const { GrepClient } = require(modulePath);

function recordingEvents() {
  const seen = { info: [], error: [], trace: [] };
  return {
    seen,
    events: {
      info: (_, m) => seen.info.push(m),
      error: (_, m) => seen.error.push(m),
      trace: (_, m) => seen.trace.push(m),
    },
  };
}

const client = () => new GrepClient([], {}, recordingEvents().events);

test('the class has its thirteen members in order', () => {
  const names = Object.getOwnPropertyNames(GrepClient.prototype);
  assert.ok(names.includes('constructor'));
  assert.deepEqual(names.filter((name) => name !== 'constructor'), [
    'dispose', 'getTrackedState', 'getWorkspaceStatuses', 'offTrackedStateInvalidated',
    'onDidChange', 'onDidCreate', 'onDidDelete', 'onTrackedStateInvalidated', 'query', 'queryWithCallback',
    'takeLastUnsupportedReason', 'warmup',
  ]);
});

test('constructor argument conversions', () => {
  const { events } = recordingEvents();
  const cases = [
    [['not a list', {}, events], 'Given napi value is not an array', 'InvalidArg'],
    [[[{}], {}, events], 'Missing field `path`', 'InvalidArg'],
    [[[{ path: 3 }], {}, events], / on GrepWorkspace\.path$/, 'StringExpected'],
    [[[{ path: '/w', excludes: 'x' }], {}, events], 'Given napi value is not an array on GrepWorkspace.excludes', 'InvalidArg'],
    [[[{ path: '/w', excludes: [1] }], {}, events], / on GrepWorkspace\.excludes$/, 'StringExpected'],
    [[[], undefined, events], / on GrepClientOptions\.varnoctlPath$/, 'ObjectExpected'],
    [[[], null, events], / on GrepClientOptions\.varnoctlPath$/, 'ObjectExpected'],
    [[[], { varnoctlPath: 1 }, events], / on GrepClientOptions\.varnoctlPath$/, 'StringExpected'],
    [[[], { maxInMemoryDocuments: 'many' }, events], / on GrepClientOptions\.maxInMemoryDocuments$/, 'NumberExpected'],
    [[[], { searchWorkers: true }, events], / on GrepClientOptions\.searchWorkers$/, 'NumberExpected'],
    [[[], {}, { info() {} }], 'Missing field `error`', 'InvalidArg'],
  ];
  assert.throws(() => new GrepClient([], {}, undefined));
  for (const [args, message, code] of cases) {
    assert.throws(() => new GrepClient(...args), (e) => {
      if (typeof message === 'string') assert.equal(e.message, message);
      else assert.match(e.message, message);
      assert.equal(e.code, code);
      return true;
    }, JSON.stringify(args));
  }
});

test('hours options must be finite and not negative', () => {
  const { events } = recordingEvents();
  for (const field of ['maxIndexHoursSinceCreated', 'maxIndexHoursSinceAccessed']) {
    for (const value of [-1, NaN, Infinity, -Infinity, 1e300]) {
      assert.throws(() => new GrepClient([], { [field]: value }, events),
        (e) => e.message.endsWith(` on GrepClientOptions.${field}`), `${field}=${value}`);
    }
    assert.throws(() => new GrepClient([], { [field]: '1' }, events),
      (e) => e.message.endsWith(` on GrepClientOptions.${field}`) && e.code === 'NumberExpected');
    new GrepClient([], { [field]: 0.5 }, events).dispose();
    new GrepClient([], { [field]: 0 }, events).dispose();
  }
  new GrepClient([], { maxInMemoryDocuments: 5, maxIndexRevisionDiff: 7, indexWorkers: 0, searchWorkers: 0 }, events)
    .dispose();
});

test('worker counts are whole numbers from 0 to 1024', () => {
  const { events } = recordingEvents();
  for (const field of ['indexWorkers', 'searchWorkers']) {
    for (const value of [-1, -0.5, 1.5, 1025, 100000, 2 ** 32 - 1, NaN, Infinity]) {
      assert.throws(() => new GrepClient([], { [field]: value }, events), (e) => {
        assert.match(e.message, new RegExp(`^a worker count must be a whole number from 0 to 1024, got \\S+ on GrepClientOptions\\.${field}$`));
        assert.equal(e.code, 'InvalidArg');
        return true;
      }, `${field}=${value}`);
    }
    assert.throws(() => new GrepClient([], { [field]: '4' }, events),
      (e) => e.message.endsWith(` on GrepClientOptions.${field}`) && e.code === 'NumberExpected');
    for (const value of [0, 1, 1024]) new GrepClient([], { [field]: value }, events).dispose();
  }
});

test('search option conversions name the field', () => {
  const c = client();
  const cases = [
    ['literal', null, 'BooleanExpected'],
    ['caseInsensitive', 1, 'BooleanExpected'],
    ['wholeWord', 'yes', 'BooleanExpected'],
    ['multiline', {}, 'BooleanExpected'],
    ['maxLinesPerFile', '5', 'NumberExpected'],
    ['sort', 0, 'StringExpected'],
    ['context', null, 'NumberExpected'],
    ['contextBefore', true, 'NumberExpected'],
    ['contextAfter', '1', 'NumberExpected'],
    ['includes', '*.c', 'InvalidArg'],
    ['excludes', [1], 'StringExpected'],
    ['path', [], 'StringExpected'],
    ['maxResults', '5', 'NumberExpected'],
    ['mode', false, 'StringExpected'],
  ];
  for (const [field, value, code] of cases) {
    for (const call of [
      () => c.query(['/w'], 'x', { [field]: value }),
      () => c.queryWithCallback('/w', 'x', { [field]: value }, () => {}),
    ]) {
      assert.throws(call, (e) => {
        assert.ok(e.message.endsWith(` on GrepSearchOptions.${field}`), e.message);
        assert.equal(e.code, code);
        return true;
      }, field);
    }
  }
  // The first bad field in reading order is the one reported.
  assert.throws(() => c.query(['/w'], 'x', { mode: 1, literal: 1 }), / on GrepSearchOptions\.literal$/);
  // undefined is absent.
  assert.doesNotThrow(() => c.query([], 'x', { literal: undefined, maxResults: undefined }));
  assert.throws(() => c.query('/w', 'x', {}), { message: 'Given napi value is not an array', code: 'InvalidArg' });
  assert.throws(() => c.query(['/w'], 1, {}), { code: 'StringExpected' });
  assert.throws(() => c.queryWithCallback('/w', 'x', {}, 'not a function'), { code: 'FunctionExpected' });
  c.dispose();
});

test('query rejects unknown sort and mode texts, sort first, leaving the reason', async () => {
  const c = client();
  await c.query([], 'x', {});
  const rejects = [
    [{ sort: 'Modified', mode: 'bogus' }, 'invalid sort order'],
    [{ sort: 'size' }, 'invalid sort order'],
    [{ sort: 'none', mode: 'files' }, "invalid search mode 'files', expected 'content', 'count', or 'files_only'"],
    [{ mode: '' }, "invalid search mode '', expected 'content', 'count', or 'files_only'"],
  ];
  for (const [options, message] of rejects) {
    await assert.rejects(c.query(['/w'], 'x', options), { message, code: 'GenericFailure' });
  }
  assert.equal(c.takeLastUnsupportedReason(), 'no_overlap');
  c.dispose();
});

test('takeLastUnsupportedReason after each outcome of a client without index', async () => {
  const { seen, events } = recordingEvents();
  const c = new GrepClient([], {}, events);
  assert.equal(c.takeLastUnsupportedReason(), null);
  assert.equal(await c.query([], 'x', {}), null);
  assert.equal(c.takeLastUnsupportedReason(), 'no_overlap');
  assert.equal(c.takeLastUnsupportedReason(), null);
  assert.equal(await c.query(['/elsewhere'], 'x', { sort: 'none', mode: 'count' }), null);
  assert.equal(c.takeLastUnsupportedReason(), 'no_index');
  await new Promise((resolve) => setImmediate(resolve));
  assert.deepEqual(seen.error, ["no index found for '/elsewhere'"]);
  assert.equal(await c.queryWithCallback('/elsewhere', 'x', {}, () => assert.fail('no records')), null);
  assert.equal(c.takeLastUnsupportedReason(), null);
  c.dispose();
});

test('status and tracked state of a client without workspaces', async () => {
  const c = client();
  assert.deepEqual(await c.getWorkspaceStatuses(), []);
  assert.deepEqual(await c.getTrackedState(), {});
  assert.deepEqual(await c.getTrackedState(['a', 'b']), {});
  assert.deepEqual(await c.getTrackedState(null), {});
  assert.throws(() => c.getTrackedState('a'), { message: 'Given napi value is not an array' });
  c.dispose();
});

test('file events, warmup and listener ids', () => {
  const c = client();
  for (const method of ['onDidChange', 'onDidCreate', 'onDidDelete']) {
    assert.equal(c[method]('/nowhere/a.txt'), undefined);
    assert.throws(() => c[method](1), { code: 'StringExpected' });
  }
  assert.equal(c.warmup(), undefined);
  assert.equal(c.warmup(null), undefined);
  assert.equal(c.warmup(['/w']), undefined);
  assert.throws(() => c.warmup('x'), { message: 'Given napi value is not an array' });
  const first = c.onTrackedStateInvalidated(() => {});
  const second = c.onTrackedStateInvalidated(() => {});
  assert.deepEqual([first, second], [1, 2]);
  assert.throws(() => c.onTrackedStateInvalidated('x'), { code: 'FunctionExpected' });
  assert.equal(c.offTrackedStateInvalidated(first), undefined);
  assert.equal(c.offTrackedStateInvalidated(12345), undefined);
  assert.equal(c.offTrackedStateInvalidated(-1), undefined);
  assert.throws(() => c.offTrackedStateInvalidated('1'), { code: 'NumberExpected' });
  assert.equal(c.dispose(), undefined);
  assert.equal(c.dispose(), undefined);
  assert.equal(c.onTrackedStateInvalidated(() => {}), 3);
  c.dispose();
});

test('a registered listener keeps node alive until dispose or removal', () => {
  const script = (tail) => `
    const { GrepClient } = require(${JSON.stringify(modulePath)});
    const c = new GrepClient([], {}, { info() {}, error() {} });
    const id = c.onTrackedStateInvalidated(() => {});
    ${tail}`;
  // Start-up takes far longer with a sanitizer runtime preloaded.
  const timeout = process.env.DORVIL_SANITIZE ? 30000 : 3000;
  const run = (tail) => spawnSync(process.execPath, ['-e', script(tail)], { timeout });
  assert.equal(run('c.dispose();').status, 0);
  assert.equal(run('c.offTrackedStateInvalidated(id);').status, 0);
  const kept = run('');
  assert.equal(kept.status, null);  // killed by the timeout
  assert.equal(kept.signal, 'SIGTERM');
});
