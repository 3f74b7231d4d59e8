'use strict';
const { peerEnv } = require('./peer_env');
// proclist_native against the real /proc, with ps as the peer.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const native = require(path.join(buildDir, 'proclist_native.node'));
const scan = native.proclist_native_scan_async;

const IDS = {
  DORVIL_SPAWNED_BY_EXTENSION_ID: 'ext.tree-test',
  DORVIL_CONVERSATION_ID: 'conv-1',
  DORVIL_REQUEST_ID: 'req-1',
};
// Pids above any pid_max: valid as roots, never existing.
const absentPid = (i) => 2147483647 - i;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Lines of `ps -e -o pid=,<field>=` as a map from pid to the field's text,
// leaving out ps itself (gone once it has answered).
function psField(field) {
  const out = execFileSync('ps', ['-e', '-o', `pid=,${field}=`], { encoding: 'utf8', env: peerEnv() });
  const map = new Map();
  const order = [];
  for (const line of out.split('\n')) {
    const m = /^\s*(\d+) ?(.*)$/.exec(line);
    if (!m || !fs.existsSync(`/proc/${m[1]}`)) continue;
    map.set(Number(m[1]), m[2].trimEnd());
    order.push(Number(m[1]));
  }
  return { map, order };
}

// Each root, then its descendants breadth first, from ps's parent relation
// (siblings in ps's listing order, which is the order of /proc).
function expectedOrder(roots) {
  const { map: ppids, order } = psField('ppid');
  const children = new Map();
  for (const pid of order) {
    const ppid = Number(ppids.get(pid));
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(pid);
  }
  const visited = new Set();
  const result = [];
  for (const root of roots) {
    if (visited.has(root)) continue;
    visited.add(root);
    result.push(root);
    const queue = [root];
    while (queue.length) {
      for (const child of children.get(queue.shift()) ?? []) {
        if (visited.has(child)) continue;
        visited.add(child);
        result.push(child);
        queue.push(child);
      }
    }
  }
  return result;
}

function assertTupleShape(t) {
  assert.ok(Array.isArray(t) && t.length === 9, `9 elements: ${JSON.stringify(t)}`);
  const [pid, ppid, name, ext, cpu, rss, args, conv, req] = t;
  for (const n of [pid, ppid, cpu, rss]) assert.ok(Number.isInteger(n) && n >= 0);
  for (const s of [name, ext, conv, req]) assert.equal(typeof s, 'string');
  assert.ok(name.length > 0);
  assert.ok(Array.isArray(args) && args.every((a) => typeof a === 'string' && a.length > 0));
}

// The tree under test (A is the shell running the script):
//   A  sh tree.sh                         ids req-1
//   ├─ B  sleep 300
//   ├─ C  "odd) (name" -c 'sleep 303; :' 'arg two'   DORVIL_REQUEST_ID=req-2
//   │   └─ E  sleep 303                             (inherits req-2)
//   ├─ D  sleep 304
//   │   └─ F  zombie named "odd) (name": no command line, no environment
//   └─ G  sleep 305, started through a link whose name is not UTF-8
let tmp;
let tree;
const oddName = 'odd) (name';
const treeSize = 7;
// The link's name holds the byte 0xff; it reads back with U+FFFD in its place.
const badName = Buffer.from([...Buffer.from('bad'), 0xff, ...Buffer.from('name')]);

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'proclist-'));
  fs.symlinkSync('/bin/sh', path.join(tmp, oddName));
  fs.symlinkSync('/bin/sleep', Buffer.concat([Buffer.from(tmp + '/'), badName]));
  fs.writeFileSync(
    path.join(tmp, 'tree.sh'),
    [
      'named="$1"',
      'sleep 300 &',
      `DORVIL_REQUEST_ID=req-2 "$named" -c 'sleep 303; :' 'arg two' &`,
      `sh -c '"$0" -c "exit 0" & exec sleep 304' "$named" &`,
      `"$(dirname "$named")/$(printf 'bad\\377name')" 305 &`,
      'wait',
      '',
    ].join('\n'),
  );
  tree = spawn('/bin/sh', [path.join(tmp, 'tree.sh'), path.join(tmp, oddName)], {
    env: { ...peerEnv(), ...IDS },
    detached: true,
    stdio: 'ignore',
  });
  // Wait until every member has exec'd its final program.
  for (let i = 0; i < 2400; i++) {
    const args = [...psField('args').map.values()];
    const ready = ['sleep 300', 'sleep 303', 'sleep 304', `[${oddName}] <defunct>`].every((a) => args.includes(a));
    if (ready && args.some((a) => a.endsWith('name 305'))) {
      return;
    }
    await sleep(25);
  }
  throw new Error('process tree did not come up');
});

after(() => {
  try {
    process.kill(-tree.pid, 'SIGKILL');
  } catch {}
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('a spawned tree matches ps and /proc', async () => {
  const tuples = await scan([tree.pid]);
  tuples.forEach(assertTupleShape);
  const pids = tuples.map((t) => t[0]);
  assert.deepEqual(pids, expectedOrder([tree.pid]));
  assert.equal(pids.length, treeSize);

  const { map: ppids } = psField('ppid');
  const { map: comms } = psField('comm');
  const { map: rss } = psField('rss');
  const byArgs = new Map(tuples.map((t) => [t[6].join(' '), t]));
  for (const [pid, ppid, name, ext, cpuMs, rssMB, args, conv, req] of tuples) {
    assert.equal(ppid, Number(ppids.get(pid)), `ppid of ${pid}`);
    const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
    assert.deepEqual(args, cmdline);
    if (args.length) {
      assert.equal(name, args[0]);
      assert.equal(rssMB, Math.floor(Number(rss.get(pid)) / 1024), `rss of ${pid}`);
      assert.equal(ext, IDS.DORVIL_SPAWNED_BY_EXTENSION_ID);
      assert.equal(conv, IDS.DORVIL_CONVERSATION_ID);
    } else {
      // The zombie: its command name, and nothing from its environment.
      assert.equal(name, comms.get(pid));
      assert.equal(name, oddName);
      assert.deepEqual([ext, conv, req], ['', '', '']);
    }
    assert.ok(cpuMs < 10000, `a sleeping shell used ${cpuMs} ms`);
  }

  const c = byArgs.get(`${path.join(tmp, oddName)} -c sleep 303; : arg two`);
  assert.ok(c, 'the process named with ") (" is listed');
  assert.equal(c[1], tree.pid, 'its parent is read correctly past the odd name');
  assert.equal(c[8], 'req-2');
  const e = byArgs.get('sleep 303');
  assert.equal(e[1], c[0]);
  assert.equal(e[8], 'req-2');
  assert.equal(byArgs.get('sleep 300')[8], 'req-1');
  assert.equal(byArgs.get('sleep 304')[8], 'req-1');
  const badPath = `${tmp}/bad\ufffdname`;
  assert.deepEqual(byArgs.get(`${badPath} 305`).slice(1, 3), [tree.pid, badPath]);
  assert.equal(tuples[0][2], '/bin/sh');
  assert.deepEqual(tuples[0][6].slice(1), [path.join(tmp, 'tree.sh'), path.join(tmp, oddName)]);
});

test('several roots: each once, descendants of an earlier root not again', async () => {
  const tuples = await scan([tree.pid, process.pid, tree.pid]);
  const pids = tuples.map((t) => t[0]);
  assert.deepEqual(pids, expectedOrder([tree.pid, process.pid]));
  assert.equal(new Set(pids).size, pids.length);
  assert.equal(pids[treeSize], process.pid);

  // A root already reached from an earlier one adds nothing.
  const sleep303 = (await scan([tree.pid])).find((t) => t[6].join(' ') === 'sleep 303')[0];
  assert.deepEqual((await scan([tree.pid, sleep303])).map((t) => t[0]), pids.slice(0, treeSize));

  // A missing root yields no tuple; the others still come back.
  assert.deepEqual((await scan([absentPid(0), tree.pid])).map((t) => t[0]), pids.slice(0, treeSize));
  assert.deepEqual(await scan([absentPid(0)]), []);
});

test('the own process, its CPU time and memory', async () => {
  const spinUntil = Date.now() + 150;
  while (Date.now() < spinUntil);
  const before = process.cpuUsage();
  const tuples = await scan();
  const afterUsage = process.cpuUsage();
  const own = tuples[0];
  assertTupleShape(own);
  assert.equal(own[0], process.pid);
  assert.equal(own[1], process.ppid);
  assert.deepEqual(own[6], fs.readFileSync('/proc/self/cmdline', 'utf8').split('\0').filter(Boolean));
  // Ticks are 10 ms apart; allow two of them either side.
  const ms = (u) => (u.user + u.system) / 1000;
  assert.ok(own[4] >= ms(before) - 20 && own[4] <= ms(afterUsage) + 20,
    `cpuTimeMs ${own[4]} vs ${ms(before)}..${ms(afterUsage)}`);
  const rssMB = process.memoryUsage().rss / 1048576;
  assert.ok(Math.abs(own[5] - rssMB) < 8, `rssMB ${own[5]} vs ${rssMB}`);
  assert.deepEqual(tuples.map((t) => t[0]), expectedOrder([process.pid]));
});

test('root selection', async (t) => {
  const own = process.pid;
  const absent = (n, from = 0) => Array.from({ length: n }, (_, i) => absentPid(from + i));
  // [label, arguments of the call, pid of the first tuple]
  const cases = [
    ['no argument', [], own],
    ['not an array', [tree.pid], own],
    ['an array-like object', [{ 0: tree.pid, length: 1 }], own],
    ['empty array', [[]], own],
    ['unusable elements', [[0, -5, 1.5, NaN, '12', Infinity, null, tree.pid + 0.5, 2 ** 31, -0]], own],
    ['number objects and numeric strings', [[new Number(tree.pid), String(tree.pid)]], own],
    ['usable after unusable', [['12', 0, tree.pid]], tree.pid],
    ['holes are skipped', [[, , tree.pid]], tree.pid], // eslint-disable-line no-sparse-arrays
    ['element 1,023 is read', [[...Array(1023).fill('x'), tree.pid]], tree.pid],
    ['element 1,024 is not', [[...Array(1024).fill('x'), ...Array(976).fill(tree.pid)]], own],
    ['the 64th root is used', [[...absent(63), tree.pid]], tree.pid],
    ['the 65th root is not', [[...absent(64), tree.pid]], undefined],
    ['repeats do not count toward 64', [[...absent(63), ...absent(63), tree.pid]], tree.pid],
    ['a root listed twice is scanned once', [[tree.pid, tree.pid]], tree.pid],
  ];
  for (const [label, args, expected] of cases) {
    await t.test(label, async () => {
      const tuples = await scan(...args);
      assert.equal(tuples[0]?.[0], expected);
      assert.equal(new Set(tuples.map((x) => x[0])).size, tuples.length);
    });
  }
});

test('processes exiting during scans are skipped, never a failure', async () => {
  const churn = spawn('/bin/sh', ['-c', 'while :; do /bin/true; /bin/true & done'], {
    env: peerEnv(),
    detached: true,
    stdio: 'ignore',
  });
  try {
    await sleep(50);
    const results = await Promise.all(Array.from({ length: 200 }, () => scan([churn.pid])));
    for (const tuples of results) {
      assert.equal(tuples[0][0], churn.pid);
      tuples.forEach(assertTupleShape);
      // A process caught while it exits has no parent any more: ppid 0.
      for (const t of tuples.slice(1)) assert.ok(t[1] === churn.pid || t[1] === 0, `ppid ${t[1]}`);
    }
  } finally {
    process.kill(-churn.pid, 'SIGKILL');
  }
});

test('system memory is not reported on Linux', () => {
  assert.equal(native.proclist_native_system_memory(), null);
  assert.deepEqual(Object.keys(native).sort(), ['proclist_native_scan_async', 'proclist_native_system_memory']);
});
