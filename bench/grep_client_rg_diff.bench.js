'use strict';
// GrepClient against rg --json on many generated repositories: the suite's
// differential test (test/js/grep_client_rg.test.js) with more seeds and
// queries. Prints one line per seed and a summary; exits 1 on the first
// difference, naming the seed and query. Usage:
//   node bench/grep_client_rg_diff.bench.js [first seed] [seeds] [queries per seed]
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { GrepClient } = require(path.join(buildDir, 'workspace_native.node'));
const { makeRepository, runSeed } = require('../test/js/rg_differential');
const { waitUntil } = require('../test/js/wait_until');

const first = Number(process.argv[2] ?? 100);
const seeds = Number(process.argv[3] ?? 200);
const queries = Number(process.argv[4] ?? 200);

(async () => {
  console.log(`load: ${execFileSync('uptime', { encoding: 'utf8' }).trim()}`);
  const started = Date.now();
  let compared = 0;
  let declined = 0;
  for (let seed = first; seed < first + seeds; seed++) {
    const repository = makeRepository(seed);
    const client = new GrepClient([{ path: repository.root }], {}, { info() {}, error() {} });
    try {
      await waitUntil('an answer', () => client.query([repository.root], 'needle', {}), 60000);
      const counts = await runSeed(client, repository, seed, queries, assert.deepEqual);
      compared += counts.compared;
      declined += counts.declined;
      console.log(`seed ${seed}: ${counts.compared} equal to rg, ${counts.declined} declined`);
    } catch (error) {
      console.error(error.message);
      process.exitCode = 1;
      return;
    } finally {
      client.dispose();
      fs.rmSync(repository.root, { recursive: true, force: true });
    }
  }
  console.log(`${seeds} seeds from ${first}: ${compared} queries equal to rg, ${declined} declined ` +
    `(no plan), ${((Date.now() - started) / 1000).toFixed(1)} s`);
})();
