'use strict';
// Query latency of GrepClient through JavaScript on a large repository,
// side by side with rg in the same run, with a check that both find the
// same lines. Usage:
//   node bench/grep_client_query.bench.js [repository] [runs]
// (the repository defaults to the Linux corpus that the shared folder beside
// the checkout makes, ../shared/bench/linux-corpus.sh).
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { GrepClient } = require(path.join(buildDir, 'workspace_native.node'));
const linuxCorpus = () => execFileSync('bash', ['-c', '. bench/corpus.sh && linux_corpus'],
  { cwd: path.join(__dirname, '..'), encoding: 'utf8' }).trim();
const repository = require('node:fs').realpathSync(process.argv[2] ?? linuxCorpus());
const runs = Number(process.argv[3] ?? 9);

// [text, literal, caseInsensitive]
const QUERIES = [
  ['xhci_ring_cmd_db', true, false],
  ['nvme_submit_sync_cmd', true, false],
  ['sched_setaffinity', true, false],
  ['kmalloc_array', true, false],
  ['copy_from_user', true, false],
  ['spin_lock_irqsave', true, false],
  ['EXPORT_SYMBOL_GPL', true, false],
  ['struct file_operations', true, false],
  ['MODULE_LICENSE("GPL")', true, false],
  ['CONFIG_HOTPLUG_CPU', true, false],
  ['return -EINVAL;', true, false],
  ['Linus Torvalds', true, true],
  ['mutex_lock_interruptible', true, true],
  ['deadlock detected', true, true],
  ['static int [a-z_]+_probe\\(', false, false],
  ['EXPORT_SYMBOL\\w*\\(kfree\\)', false, false],
  ['\\bskb_put\\b', false, false],
  ['kzalloc\\(sizeof\\(\\*\\w+\\), GFP_KERNEL\\)', false, false],
  ['pci_(enable|disable)_device', false, false],
  ['printk\\(KERN_ERR', false, false],
  ['u(8|16|32) [a-z_]+ = 0x[0-9a-f]{8}', false, false],
  ['TODO|FIXME', false, false],
];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))];

function rgLines(text, literal, caseInsensitive) {
  const args = ['--no-config', '--json', '-a', '-m', '100'];
  if (literal) args.push('-F');
  if (caseInsensitive) args.push('-i');
  args.push('-e', text, '--', '.');
  const begin = process.hrtime.bigint();
  let out = '';
  try {
    out = execFileSync('rg', args, { cwd: repository, encoding: 'utf8', maxBuffer: 1 << 30 });
  } catch (error) {
    out = error.stdout ?? '';
  }
  const ms = Number(process.hrtime.bigint() - begin) / 1e6;
  const lines = new Set();
  for (const line of out.split('\n')) {
    if (!line.startsWith('{"type":"match"')) continue;
    const record = JSON.parse(line);
    lines.add(`${path.normalize(record.data.path.text)}:${record.data.line_number}`);
  }
  return { ms, lines };
}

(async () => {
  const client = new GrepClient([{ path: repository }], {}, { info() {}, error: (_, m) => console.error(m) });
  const started = Date.now();
  while (!(await client.getWorkspaceStatuses())[0].ready) await sleep(200);
  console.log(`index ready in ${((Date.now() - started) / 1000).toFixed(1)} s (${repository})`);
  console.log('query                                     rg ms   p50 ms   p90 ms   speed-up  lines  same');
  const ratios = [];
  for (const [text, literal, caseInsensitive] of QUERIES) {
    const options = { literal, caseInsensitive, maxResults: 2000 };
    const times = [];
    let result = null;
    for (let i = 0; i < runs; i++) {
      const begin = process.hrtime.bigint();
      result = await client.query([repository], text, options);
      times.push(Number(process.hrtime.bigint() - begin) / 1e6);
    }
    const rgTimes = [];
    let rg;
    for (let i = 0; i < 3; i++) {
      rg = rgLines(text, literal, caseInsensitive);
      rgTimes.push(rg.ms);
    }
    let same = 'n/a';
    let count = 0;
    if (!result) {
      same = `null (${client.takeLastUnsupportedReason()})`;
    } else {
      const output = result[repository];
      const ours = new Set();
      for (const file of output.byFile) {
        for (const m of file.matches) ours.add(`${file.file}:${m.lineNumber}`);
      }
      count = ours.size;
      const subset = [...ours].every((line) => rg.lines.has(line));
      same = output.truncated ? (subset ? 'subset (truncated)' : 'DIFFERENT') :
        (subset && ours.size === rg.lines.size ? 'yes' : 'DIFFERENT');
    }
    const p50 = median(times);
    const ratio = median(rgTimes) / p50;
    ratios.push(ratio);
    console.log(`${text.padEnd(40).slice(0, 40)} ${median(rgTimes).toFixed(1).padStart(7)} ${p50.toFixed(2).padStart(8)} ` +
      `${pct(times, 0.9).toFixed(2).padStart(8)} ${ratio.toFixed(1).padStart(9)}x ${String(count).padStart(6)}  ${same}`);
  }
  console.log(`median speed-up ${median(ratios).toFixed(1)}x`);
  client.dispose();
})();
