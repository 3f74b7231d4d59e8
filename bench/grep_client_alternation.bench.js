'use strict';
// Verifying a literal alternation through GrepClient, beside rg in the same
// run: `(msgid|abc)X` and `(msgid|msgctxt)X` over one file of N lines of
// "msgid x" (no line matches), and of the same with every 1,000th line
// "msgidX" (N / 1,000 matches, each a search of its own), for N from 10,000
// to 80,000. Prints each time, rg's, the ratio, and the time per 1,000 lines
// (flat when the search is linear). With a repository (say the Linux corpus
// of ../shared/bench/linux-corpus.sh), also times alternations over it.
// Usage: node bench/grep_client_alternation.bench.js [runs] [repository]
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { GrepClient } = require(path.join(buildDir, 'workspace_native.node'));
const runs = Number(process.argv[2] ?? 7);
const tree = process.argv[3] ? fs.realpathSync(process.argv[3]) : null;
const TREE_PATTERNS = ['(msgid|msgctxt)X', '(static|abc)X', '(return|struct)X', '(int|void) +\\(\\*\\w+_fn\\)'];
const SIZES = [10000, 20000, 40000, 80000];
const PATTERNS = ['(msgid|abc)X', '(msgid|msgctxt)X'];
const FILES = {
  'no match': (lines) => 'msgid x\n'.repeat(lines),
  'every 1000th': (lines) => `${'msgid x\n'.repeat(999)}msgidX\n`.repeat(lines / 1000),
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (begin) => Number(process.hrtime.bigint() - begin) / 1e6;

async function timed(client, root, pattern) {
  const ours = [];
  const rg = [];
  for (let i = 0; i < runs; i++) {
    const begin = process.hrtime.bigint();
    const result = await client.query([root], pattern, { literal: false });
    ours.push(ms(begin));
    if (!result) throw new Error(`${pattern}: no answer (${client.takeLastUnsupportedReason()})`);
    rg.push(rgMs(root, pattern));
  }
  return [median(ours), median(rg)];
}

function rgMs(root, pattern) {
  const begin = process.hrtime.bigint();
  try {
    execFileSync('rg', ['--no-config', '--json', '-a', '-m', '100', '-e', pattern, '--', root],
      { encoding: 'utf8', maxBuffer: 1 << 30 });
  } catch (error) {
    if (error.status !== 1) throw error;
  }
  return ms(begin);
}

function repository(text) {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'grep-alternation-')));
  fs.writeFileSync(path.join(root, 'messages.po'), text);
  const git = (...args) => execFileSync('git', ['-C', root, '-c', 'user.email=t@t', '-c', 'user.name=t', ...args]);
  git('init', '-q');
  git('add', '-A');
  git('commit', '-qm', 'messages');
  return root;
}

(async () => {
  console.log(`load: ${execFileSync('uptime', { encoding: 'utf8' }).trim()}`);
  console.log('pattern            file           lines    ours ms    rg ms   ratio  ours ms/1k lines');
  for (const [kind, text] of Object.entries(FILES)) {
    for (const lines of SIZES) {
      const root = repository(text(lines));
      const client = new GrepClient([{ path: root }], {}, { info() {}, error() {} });
      try {
        while (!(await client.getWorkspaceStatuses())[0].ready) await sleep(20);
        for (const pattern of PATTERNS) {
          const [o, r] = await timed(client, root, pattern);
          console.log(`${pattern.padEnd(18)} ${kind.padEnd(12)} ${String(lines).padStart(7)} ` +
            `${o.toFixed(1).padStart(9)} ${r.toFixed(1).padStart(8)} ${(o / r).toFixed(2).padStart(6)}x ` +
            `${(o / (lines / 1000)).toFixed(3).padStart(9)}`);
        }
      } finally {
        client.dispose();
        fs.rmSync(root, { recursive: true, force: true });
      }
    }
  }
  if (!tree) return;
  const client = new GrepClient([{ path: tree }], {}, { info() {}, error: (_, m) => console.error(m) });
  try {
    while (!(await client.getWorkspaceStatuses())[0].ready) await sleep(200);
    console.log(`\n${tree}\npattern                          ours ms    rg ms   ratio`);
    for (const pattern of TREE_PATTERNS) {
      const [o, r] = await timed(client, tree, pattern);
      console.log(`${pattern.padEnd(30)} ${o.toFixed(1).padStart(9)} ${r.toFixed(1).padStart(8)} ${(o / r).toFixed(2).padStart(6)}x`);
    }
  } finally {
    client.dispose();
  }
})();
