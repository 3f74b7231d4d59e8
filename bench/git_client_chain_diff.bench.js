'use strict';
// The differential check of test/js/git_client_chain_diff.test.js over many
// more seeds and longer histories: GitClient.getCommitChain(DoGetFiles)
// against `git diff-tree -r -M100%`. Prints one line per failing seed and a
// summary; exits 1 on any mismatch.
// Usage: node bench/git_client_chain_diff.bench.js [first seed] [seeds] [commits]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { makeHistory, compareChain } = require('../test/js/chain_history');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { GitClient } = require(path.join(buildDir, 'workspace_native.node'));
const first = Number(process.argv[2] ?? 100);
const seeds = Number(process.argv[3] ?? 200);
const commits = Number(process.argv[4] ?? 150);

(async () => {
  const start = Date.now();
  let failed = 0;
  let checked = 0;
  for (let seed = first; seed < first + seeds; seed++) {
    const dir = makeHistory(seed, commits);
    try {
      const { commits: n, mismatches } = await compareChain(GitClient, dir);
      checked += n;
      if (mismatches.length > 0) {
        failed += 1;
        console.log(JSON.stringify({ seed, mismatches: mismatches.slice(0, 3) }));
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
  console.log(JSON.stringify({ seeds, commits_checked: checked, failing_seeds: failed, ms: Date.now() - start,
    load: os.loadavg().map((l) => +l.toFixed(2)) }));
  process.exitCode = failed > 0 ? 1 : 0;
})();
