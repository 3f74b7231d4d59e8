'use strict';
// LocalTolmekContext on a large working tree with many changes, beside the
// git commands its gathering runs, in the same run; and the growth of the
// process's peak resident memory. Usage:
//   node --expose-gc bench/review_context.bench.js <working tree> [runs]
// bench/review_context_bench.sh prepares the working tree from the Linux
// corpus (2,000 modified and 200 untracked files).
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { LocalTolmekContext } = require(path.join(buildDir, 'workspace_native.node'));
const repository = fs.realpathSync(process.argv[2]);
const runs = Number(process.argv[3] ?? 5);

const peakRssKiB = () => Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]);
const git = (...args) => execFileSync('git', args, { cwd: repository, maxBuffer: 1 << 30 });
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Results of earlier runs are collected first, so that the peak resident
// memory shows what one gathering holds rather than uncollected results.
const collect = () => { if (global.gc) global.gc(); };

async function time(fn) {
  const samples = [];
  for (let i = 0; i < runs; i++) {
    collect();
    const start = process.hrtime.bigint();
    await fn();
    samples.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return median(samples);
}

(async () => {
  const ctx = new LocalTolmekContext(repository);
  const base = git('rev-parse', 'HEAD').toString().trim();
  collect();
  const rssBefore = peakRssKiB();
  const context = await time(() => ctx.inEditorContext({ kind: 'workingTree' }));
  const changed = await time(() => ctx.inEditorChangedFiles({ kind: 'workingTree' }));
  const rssGrowthMiB = (peakRssKiB() - rssBefore) / 1024;

  // The git commands the two gatherings run (without the blob and attribute
  // requests, which stop at the content budgets).
  const contextPeers = await time(async () => {
    git('diff', '-U10', '--no-color', '--no-ext-diff', '--no-textconv', '--src-prefix=a/', '--dst-prefix=b/',
      '--submodule=diff', '--ignore-submodules=none', base);
    git('diff', '--name-only', '-z', base);
    git('ls-files', '--other', '--exclude-standard', '-z');
  });
  const changedPeers = await time(async () => {
    git('diff', '--name-status', '-M', '-z', base);
    git('ls-files', '--other', '--exclude-standard', '-z');
  });
  const r = await ctx.inEditorContext({ kind: 'workingTree' });
  const files = await ctx.inEditorChangedFiles({ kind: 'workingTree' });
  console.log(JSON.stringify({
    inEditorContext_ms: context, git_commands_ms: contextPeers, context_ratio: +(context / contextPeers).toFixed(2),
    inEditorChangedFiles_ms: changed, git_name_status_ms: changedPeers,
    changed_ratio: +(changed / changedPeers).toFixed(2),
    peak_rss_growth_mib: +rssGrowthMiB.toFixed(1),
    context_files: r.changedFiles.length, log_lines: r.logLines.length, diff_bytes: r.diffText.length,
    changed_files: files.length,
  }, null, 1));
})();
