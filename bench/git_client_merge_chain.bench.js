'use strict';
// GitClient on a merge-heavy history beside its git peers, in the same run
// (medians of alternating runs):
// - getCommitChain(start, N, DoGetFiles) beside `git log --first-parent
//   --diff-merges=first-parent -n N --numstat -M100% start`, from the tip and
//   from the octopus-rich stretch (N = 2,000), and over the whole first-parent
//   chain;
// - getTotalCommitCount() beside `git rev-list --count HEAD`.
// Every run of ours opens a new client, as every run of git starts a new
// process: nothing the library cached in an earlier run serves a later one.
// Usage: node bench/git_client_merge_chain.bench.js <repository> [runs]
// bench/git_client_merge_chain_bench.sh makes the history.
const { execFileSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { GitClient, CommitChainGetFiles } = require(path.join(buildDir, 'workspace_native.node'));
const repository = process.argv[2];
const runs = Number(process.argv[3] ?? 3);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const git = (...args) => execFileSync('git', args, { cwd: repository, encoding: 'utf8', maxBuffer: 1 << 30 });

const elapsed = async (fn) => {
  const start = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
};

// Alternating runs, so that a change of the machine's load falls on both.
async function beside(name, ours, peer, extra) {
  const oursSamples = [];
  const peerSamples = [];
  for (let i = 0; i < runs; i++) {
    oursSamples.push(await elapsed(ours));
    peerSamples.push(await elapsed(peer));
  }
  const a = median(oursSamples);
  const b = median(peerSamples);
  console.log(JSON.stringify({
    case: name, ours_ms: +a.toFixed(1), git_ms: +b.toFixed(1), ratio: +(a / b).toFixed(2),
    load: os.loadavg().map((l) => +l.toFixed(2)), ...extra(),
  }));
}

(async () => {
  const tip = git('rev-parse', 'HEAD').trim();
  const stretch = git('rev-parse', 'octopus-stretch^{commit}').trim();
  const whole = Number(git('rev-list', '--first-parent', '--count', 'HEAD').trim());
  for (const [name, start, n] of [['tip', tip, 2000], ['octopus stretch', stretch, 2000], ['whole chain', tip, whole]]) {
    let files = 0;
    await beside(`getCommitChain ${name} N=${n}`, async () => {
      const entries = await new GitClient(repository).getCommitChain(start, n, CommitChainGetFiles.DoGetFiles);
      files = entries.reduce((k, e) => k + e.files.length, 0);
    }, async () => {
      git('log', '--first-parent', '--diff-merges=first-parent', `-n${n}`, '--numstat', '-M100%', start);
    }, () => ({ files }));
  }
  let count = 0;
  await beside('getTotalCommitCount', async () => { count = await new GitClient(repository).getTotalCommitCount(); },
    async () => { git('rev-list', '--count', 'HEAD'); }, () => ({ commits: count }));
})();
