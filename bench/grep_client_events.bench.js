'use strict';
// GrepClient under a steady stream of file events while queries run: the
// process's resident memory over time and after `dispose`, then how soon
// eight clients on one workspace agree with rg (run in the same run) once
// the edits stop. Usage:
//   node --expose-gc bench/grep_client_events.bench.js [seconds] [files] [edited] [lines]
// (defaults: 300 s of events for the single client, 2000 files of 200
// lines, edits spread over the first 50 of them, as an editor's open files
// are). The workspace is a generated repository in the system temp
// directory, removed at the end.
const { execFile, execFileSync } = require('node:child_process');
const { promisify } = require('node:util');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { GrepClient } = require(path.join(buildDir, 'workspace_native.node'));

const seconds = Number(process.argv[2] ?? 300);
const fileCount = Number(process.argv[3] ?? 2000);
const editedCount = Math.min(fileCount, Number(process.argv[4] ?? 50));
const lineCount = Number(process.argv[5] ?? 200);
const EVENTS_PER_SECOND = 200;
const QUERY_EVERY_MS = 200;
const CLIENTS = 8;
const AGREE_SECONDS = 60;  // of events for the eight clients: 12,000 edits

const execFileAsync = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const mb = (bytes) => (bytes / (1024 * 1024)).toFixed(0);
const rss = () => process.memoryUsage().rss;
// Resident memory of the heap and of mapped files (the index files' pages).
function residentParts() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const kb = (name) => Number(new RegExp(`${name}:\\s+(\\d+)`).exec(status)?.[1] ?? 0);
  const heap = process.memoryUsage().heapUsed;
  return `anon ${(kb('RssAnon') / 1024).toFixed(0)} MB, files ${(kb('RssFile') / 1024).toFixed(0)} MB, ` +
    `JS heap ${mb(heap)} MB`;
}
const load = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

// A fixed-seed generator, so that runs compare.
let seed = 12345;
function random() {
  seed = (seed * 1103515245 + 12345) & 0x7fffffff;
  return seed / 0x7fffffff;
}
const WORDS = ['alpha', 'beta', 'gamma', 'delta', 'index', 'query', 'posting', 'overlay', 'static', 'return',
  'struct', 'buffer', 'length', 'pointer', 'unsigned', 'const', 'value', 'result', 'error', 'handle'];
const word = () => WORDS[Math.floor(random() * WORDS.length)];
const line = (i) => `${word()}_${word()}(${word()}, ${Math.floor(random() * 100000)}); // ${word()} ${i}`;

function makeRepository() {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'grep-events-bench-')));
  for (let f = 0; f < fileCount; f++) {
    const dir = path.join(root, `dir${f % 40}`);
    fs.mkdirSync(dir, { recursive: true });
    const lines = [];
    for (let i = 0; i < lineCount; i++) lines.push(line(i));
    fs.writeFileSync(path.join(dir, `file${f}.c`), `${lines.join('\n')}\n`);
  }
  const git = (...args) => execFileSync('git', ['-C', root, '-c', 'user.email=b@b', '-c', 'user.name=b', ...args]);
  git('init', '-q');
  git('add', '-A');
  git('commit', '-qm', 'corpus');
  return root;
}

// One edit: a file's line is replaced by one that names the edit.
function editor(root) {
  let n = 0;
  return {
    edit() {
      n += 1;
      const f = Math.floor(random() * editedCount);
      const file = path.join(root, `dir${f % 40}`, `file${f}.c`);
      const lines = fs.readFileSync(file, 'utf8').split('\n');
      lines[Math.floor(random() * lineCount)] = `edited_${n}_token ${line(n)}`;
      fs.writeFileSync(file, lines.join('\n'));
      return file;
    },
    count: () => n,
  };
}

// rg's matching lines of `pattern` under `root`, as "file:line", sorted.
async function rgFiles(root, pattern) {
  const { stdout } = await execFileAsync('rg', ['--no-config', '--json', '-a', '-F', '-e', pattern, '--', root],
    { encoding: 'utf8', maxBuffer: 1 << 28 }).catch((error) => ({ stdout: error.stdout ?? '' }));
  const lines = [];
  for (const text of stdout.split('\n')) {
    if (!text.startsWith('{"type":"match"')) continue;
    const record = JSON.parse(text);
    lines.push(`${path.relative(root, record.data.path.text)}:${record.data.line_number}`);
  }
  return lines.sort();
}

async function clientFiles(client, root, pattern) {
  const result = await client.query([root], pattern, { literal: true, maxResults: 100000 });
  if (!result) return null;
  const lines = [];
  for (const file of result[root].byFile) {
    for (const m of file.matches) lines.push(`${file.file}:${m.lineNumber}`);
  }
  return lines.sort();
}

async function ready(clients) {
  for (const client of clients) {
    while (!(await client.getWorkspaceStatuses())[0].ready) await sleep(100);
  }
}

// Runs edits at EVENTS_PER_SECOND (sent to every client) and one query per
// client every QUERY_EVERY_MS for `duration` seconds; `sample` runs every 10 s.
async function drive(root, clients, edits, duration, sample) {
  const started = Date.now();
  let sent = 0;
  let nextSample = 10;
  const busy = clients.map(() => false);
  let lastQuery = 0;
  while (Date.now() - started < duration * 1000) {
    const elapsed = (Date.now() - started) / 1000;
    const due = Math.floor(elapsed * EVENTS_PER_SECOND);
    for (; sent < due; sent++) {
      const file = edits.edit();
      for (const client of clients) client.onDidChange(file);
    }
    if (Date.now() - lastQuery >= QUERY_EVERY_MS) {
      lastQuery = Date.now();
      clients.forEach((client, i) => {
        if (busy[i]) return;
        busy[i] = true;
        client.query([root], `edited_${edits.count()}_token`, { literal: true })
          .finally(() => { busy[i] = false; });
      });
    }
    if (sample && elapsed >= nextSample) {
      sample(nextSample);
      nextSample += 10;
    }
    await sleep(5);
  }
  while (busy.some(Boolean)) await sleep(5);
}

const events = { info() {}, error() {} };

async function oneClient(root) {
  const client = new GrepClient([{ path: root }], {}, events);
  await ready([client]);
  global.gc?.();
  const start = rss();
  console.log(`one client, ${EVENTS_PER_SECOND} events/s, a query every ${QUERY_EVERY_MS} ms, ${seconds} s ` +
    `(${fileCount} files of ${lineCount} lines, ${editedCount} edited; load ${load()})`);
  console.log(`  ready: ${mb(start)} MB (${residentParts()})`);
  let peak = start;
  const edits = editor(root);
  await drive(root, [client], edits, seconds, (at) => {
    const now = rss();
    peak = Math.max(peak, now);
    console.log(`  ${String(at).padStart(4)} s: ${mb(now)} MB (${residentParts()}; ${edits.count()} events; ` +
      `load ${load()})`);
  });
  const end = rss();
  peak = Math.max(peak, end);
  client.dispose();
  for (let i = 0; i < 20; i++) {
    global.gc?.();
    await sleep(100);
  }
  const disposed = rss();
  console.log(`  end ${mb(end)} MB, peak ${mb(peak)} MB, growth ${mb(end - start)} MB ` +
    `(${((end - start) / Math.max(1, edits.count()) / 1024).toFixed(2)} KB per event)`);
  console.log(`  after dispose and a collection: ${mb(disposed)} MB (${mb(disposed - start)} MB above ready; ` +
    `${residentParts()})`);
  const within = end - start < 100 * 1024 * 1024 && disposed - start < 100 * 1024 * 1024;
  console.log(`  within 100 MB of the start and given back on dispose: ${within ? 'yes' : 'NO'}`);
}

async function eightClients(root) {
  const clients = [];
  for (let i = 0; i < CLIENTS; i++) clients.push(new GrepClient([{ path: root }], {}, events));
  await ready(clients);
  console.log(`${CLIENTS} clients, ${EVENTS_PER_SECOND * AGREE_SECONDS} edits in ${AGREE_SECONDS} s (load ${load()})`);
  const edits = editor(root);
  await drive(root, clients, edits, AGREE_SECONDS, null);
  const last = Date.now();
  // The last edits, and some from earlier (each names one line; results
  // stay far below the query's caps).
  const patterns = [0, 1, 2, 50, 500, 5000].map((back) => `edited_${edits.count() - back}_token`);
  // Every client is asked from the last edit on; once rg has answered, a
  // client agrees from the first answer after which all its answers equal
  // rg's.
  let want = null;
  const rgStarted = Date.now();
  let rgMs = 0;
  Promise.all(patterns.map((p) => rgFiles(root, p))).then((answers) => {
    want = answers.map((lines) => lines.join('\n'));
    rgMs = Date.now() - rgStarted;
  });
  const history = clients.map(() => []);  // [asked ms after the last edit, answers]
  // A client agrees from its first answer after which all its answers
  // equal rg's (known once rg is done).
  const agreedSince = () => history.map((answers) => {
    let since = null;
    for (const [asked, got] of answers) {
      const same = got.every((lines, k) => lines !== null && lines.join('\n') === want[k]);
      if (!same) since = null;
      else if (since === null) since = asked;
    }
    return since;
  });
  let stable = 0;
  while (Date.now() - last < 120000) {
    await Promise.all(clients.map(async (client, i) => {
      const asked = Date.now() - last;
      const got = [];
      for (const p of patterns) got.push(await clientFiles(client, root, p));
      history[i].push([asked, got]);
    }));
    // Settled when every client has agreed for a few rounds in a row.
    stable = want !== null && agreedSince().every((t) => t !== null) ? stable + 1 : 0;
    if (stable >= 5) break;
    await sleep(50);
  }
  while (want === null) await sleep(50);
  const agreed = agreedSince();
  const times = agreed.map((ms) => (ms === null ? 'never' : `${(ms / 1000).toFixed(2)} s`));
  console.log(`  rg answered in ${rgMs} ms; clients agree with rg after the last edit: ${times.join(', ')}`);
  const all = agreed.every((ms) => ms !== null && ms <= 5000);
  console.log(`  all within 5 s: ${all ? 'yes' : 'NO'} (load ${load()})`);
  for (const client of clients) client.dispose();
}

(async () => {
  const root = makeRepository();
  try {
    await oneClient(root);
    await eightClients(root);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
})();
