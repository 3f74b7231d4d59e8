'use strict';
// GitClient.getCommitChain(HEAD, 1000, DoGetFiles) beside its git peer,
// `git log -n1000 --numstat -M100%`, in the same run (medians of alternating
// runs). Usage:
//   node bench/git_client_chain.bench.js <repository> [runs]
// bench/git_client_chain_bench.sh prepares a small and a Linux-sized history.
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { GitClient, CommitChainGetFiles } = require(path.join(buildDir, 'workspace_native.node'));
const repository = process.argv[2];
const runs = Number(process.argv[3] ?? 3);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const elapsed = async (fn) => {
  const start = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
};

(async () => {
  const client = new GitClient(repository);
  const head = await client.getRepoHeadSha();
  let files = 0;
  const ours = async () => {
    const entries = await client.getCommitChain(head, 1000, CommitChainGetFiles.DoGetFiles);
    files = entries.reduce((n, e) => n + e.files.length, 0);
  };
  const peer = async () => {
    execFileSync('git', ['log', '-n1000', '--numstat', '-M100%'], { cwd: repository, maxBuffer: 1 << 30 });
  };
  // Alternating runs, so that a change of the machine's load falls on both.
  const chainSamples = [];
  const gitSamples = [];
  for (let i = 0; i < runs; i++) {
    chainSamples.push(await elapsed(ours));
    gitSamples.push(await elapsed(peer));
  }
  const chain = median(chainSamples);
  const git = median(gitSamples);
  console.log(JSON.stringify({
    repository: path.basename(repository), getCommitChain_ms: +chain.toFixed(1), git_log_numstat_ms: +git.toFixed(1),
    ratio: +(chain / git).toFixed(2), files,
  }));
})();
