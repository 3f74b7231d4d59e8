'use strict';
// Trace export of CodebaseSnapshotClient through the module, against a
// loopback OTLP receiver: the token gate, the request headers, the body as
// protoc decodes it, the environment rules and close's tracer shut-down.
// Skipped until the module exports CodebaseSnapshotClient.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { sleep, waitUntil } = require('./wait_until');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const { CodebaseSnapshotClient } = require(path.join(buildDir, 'workspace_native.node'));
const skip = typeof CodebaseSnapshotClient !== 'function' && 'CodebaseSnapshotClient is not in the module yet';

const BUILD_FAILURE = '[OTLP] Failed to build provider: failed to create OTLP exporter: ';
const OTEL_VARIABLES = ['OTEL_EXPORTER_OTLP_HEADERS', 'OTEL_EXPORTER_OTLP_ENDPOINT', 'OTEL_EXPORTER_OTLP_COMPRESSION',
  'OTEL_TRACES_SAMPLER'];

// Requests in arrival order: { method, url, headers, body }. `answer` false
// reads requests and never answers them.
async function receiver({ answer = true } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks) });
      if (answer) res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    requests,
    url: (p = '/v1/traces') => `http://127.0.0.1:${server.address().port}${p}`,
    close: () => { server.closeAllConnections(); server.close(); },
  };
}

function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'snapshot-trace-'));
  fs.mkdirSync(path.join(dir, 'work'));
  fs.writeFileSync(path.join(dir, 'work', 'a.txt'), 'a\n');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A client exporting to `endpoint`, with `env` set while it is built.
function client(t, dir, endpoint, env = {}) {
  const errors = [];
  const saved = Object.fromEntries(OTEL_VARIABLES.map((k) => [k, process.env[k]]));
  Object.assign(process.env, { OTEL_BSP_SCHEDULE_DELAY: '50' }, env);
  try {
    const c = new CodebaseSnapshotClient(
      { snapshotsBaseDir: path.join(dir, 'snapshots'), otlpConfig: { tracesEndpoint: endpoint, privacyMode: true } },
      { info: () => {}, error: (_, text) => errors.push(text) });
    t.after(() => c.close());
    return { c, errors };
  } finally {
    for (const [k, v] of Object.entries(saved)) if (v === undefined) delete process.env[k]; else process.env[k] = v;
  }
}

// A request's body as protoc decodes it, and how many start-up spans it holds.
const decode = (req) => (req.decoded ??= execFileSync('protoc', ['--decode_raw'], { input: req.body }).toString());
const startups = (req) => decode(req).match(/5: "snapshotter\.startup"/g)?.length ?? 0;

let next = 0;
const addCodebase = (c, dir) => c.addCodebase(`c-${++next}`, path.join(dir, 'work'), 0);

test('no request before a token or after an empty one; with a token, headers and spans', { skip }, async (t) => {
  const rx = await receiver();
  t.after(rx.close);
  const dir = scratch(t);
  const { c, errors } = client(t, dir, rx.url('/custom/traces'), { OTEL_TRACES_SAMPLER: 'always_off' });
  await addCodebase(c, dir);
  await sleep(400);
  assert.equal(rx.requests.length, 0);

  c.updateDorvilAuthToken('tok-1');
  await addCodebase(c, dir);
  // The start-up span ends after its children, which an earlier export may
  // carry alone.
  await waitUntil('an export with the start-up span', () => rx.requests.some((r) => startups(r) > 0));
  for (const req of rx.requests) {
    assert.equal(req.method, 'POST');
    assert.equal(req.url, '/custom/traces');
    assert.equal(req.headers.authorization, 'Bearer tok-1');
    assert.equal(req.headers['x-dorvil-privacy-mode'], 'true');
    assert.equal(req.headers['x-dorvil-client-version'], 'snapvault');
    assert.equal(req.headers['content-type'], 'application/x-protobuf');
    assert.match(decode(req), /"codebase-snapshot-client"/);
  }

  // An export already on its way may still land; none carries a start-up
  // span that began after the token was emptied.
  c.updateDorvilAuthToken('');
  const startupsSent = rx.requests.reduce((n, r) => n + startups(r), 0);
  await addCodebase(c, dir);
  await sleep(400);
  assert.equal(rx.requests.reduce((n, r) => n + startups(r), 0), startupsSent);
  assert.deepEqual(errors, []);
});

test('a token with a line feed sends no authorization; a usable one replaces the environment\'s', { skip }, async (t) => {
  const rx = await receiver();
  t.after(rx.close);
  const dir = scratch(t);
  const { c } = client(t, dir, '', {
    OTEL_EXPORTER_OTLP_ENDPOINT: rx.url('/base/'), OTEL_EXPORTER_OTLP_HEADERS: 'authorization=Basic%20env',
  });
  c.updateDorvilAuthToken('line\nfeed');
  await addCodebase(c, dir);
  const first = await waitUntil('an export', () => rx.requests[0]);
  assert.equal(first.url, '/base/v1/traces');
  assert.equal(first.headers.authorization, 'Basic env');
  c.updateDorvilAuthToken('good');
  await addCodebase(c, dir);
  const second = await waitUntil('a second export', () => rx.requests.find((r) => r.headers.authorization !== 'Basic env'));
  assert.equal(second.headers.authorization, 'Bearer good');
});

test('an exporter that cannot be built is reported once and the client still works', { skip }, async (t) => {
  for (const [endpoint, env] of [['not a url', {}], ['', { OTEL_EXPORTER_OTLP_COMPRESSION: 'gzip' }]]) {
    const dir = scratch(t);
    const { c, errors } = client(t, dir, endpoint, env);
    await waitUntil('the error callback', () => errors.length > 0);
    assert.equal(errors.length, 1);
    assert.ok(errors[0].startsWith(BUILD_FAILURE), errors[0]);
    c.updateDorvilAuthToken('tok');
    await addCodebase(c, dir);
  }
});

test('close against a receiver that never answers ends after about 2 s; a second close is quiet', { skip }, async (t) => {
  const rx = await receiver({ answer: false });
  t.after(rx.close);
  const dir = scratch(t);
  const { c } = client(t, dir, rx.url());
  c.updateDorvilAuthToken('tok');
  await addCodebase(c, dir);
  await waitUntil('an export in flight', () => rx.requests.length > 0);
  const start = Date.now();
  await c.close();
  const took = Date.now() - start;
  assert.ok(took > 1500 && took < 4000, `close took ${took} ms`);
  const again = Date.now();
  await c.close();
  assert.ok(Date.now() - again < 1000);
});
