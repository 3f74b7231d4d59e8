'use strict';
// GitClient.getCommitChain(HEAD, 1000, DoGetFiles) beside its git peer,
// `git log -n1000 --numstat -M100%`, in the same run (medians). Usage:
//   node bench/git_client_chain.bench.js <repository> [runs]
// bench/git_client_chain_bench.sh prepares a small and a Linux-sized history.
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { GitClient, CommitChainGetFiles } = require(path.join(buildDir, 'workspace_native.node'));
const repository = process.argv[2];
const runs = Number(process.argv[3] ?? 3);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function time(fn) {
  const samples = [];
  for (let i = 0; i < runs; i++) {
    const start = process.hrtime.bigint();
    await fn();
    samples.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return median(samples);
}

(async () => {
  const client = new GitClient(repository);
  const head = await client.getRepoHeadSha();
  let files = 0;
  const chain = await time(async () => {
    const entries = await client.getCommitChain(head, 1000, CommitChainGetFiles.DoGetFiles);
    files = entries.reduce((n, e) => n + e.files.length, 0);
  });
  const git = await time(async () => {
    execFileSync('git', ['log', '-n1000', '--numstat', '-M100%'], { cwd: repository, maxBuffer: 1 << 30 });
  });
  console.log(JSON.stringify({
    repository: path.basename(repository), getCommitChain_ms: +chain.toFixed(1), git_log_numstat_ms: +git.toFixed(1),
    ratio: +(chain / git).toFixed(2), files,
  }));
})();
