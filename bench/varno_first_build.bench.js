'use strict';
// The first index build of a workspace as the editor sees it: a GrepClient
// without `varnoctlPath` builds the index of the workspace's HEAD in this
// process; exits once the workspace is ready, printing the wall time.
// Usage: node bench/varno_first_build.bench.js <repository>
// (run by bench/varno_first_build_bench.sh, under /usr/bin/time -v).
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { GrepClient } = require(path.join(buildDir, 'workspace_native.node'));
const repository = require('node:fs').realpathSync(process.argv[2]);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

(async () => {
  const started = process.hrtime.bigint();
  const client = new GrepClient([{ path: repository }], {}, { info() {}, error: (_, m) => console.error(m) });
  // Polls the status the editor polls; 50 ms is well below the build's seconds.
  while (!(await client.getWorkspaceStatuses())[0].ready) await sleep(50);
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  console.log(JSON.stringify({ mode: 'in-process', ready_s: Number(seconds.toFixed(2)) }));
  client.dispose();
})();
