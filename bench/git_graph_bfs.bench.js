'use strict';
// GitGraph.getBfsPaths(depth) beside `find <dir> -maxdepth <depth> -type d`
// over the same directory, in the same run: the median of several runs of
// each, on a small tree (this checkout's components) and on the Linux
// corpus. Usage:
//   node bench/git_graph_bfs.bench.js [depth] [runs] [directory...]
// Without directories: the components here and the corpus that
// ../shared/bench/linux-corpus.sh prints.
const { execFileSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const { GitGraph } = require(path.join(buildDir, 'workspace_native.node'));

const depth = Number(process.argv[2] ?? 4);
const runs = Number(process.argv[3] ?? 7);
const checkout = path.join(__dirname, '..');
const corpus = () =>
  execFileSync(path.join(checkout, '..', 'shared', 'bench', 'linux-corpus.sh'), { encoding: 'utf8' }).trim().split('\n').at(-1);
const dirs = process.argv.length > 4 ? process.argv.slice(4) : [path.join(checkout, 'components'), corpus()];

const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

(async () => {
  console.log(`depth ${depth}, ${runs} runs; load: ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  for (const dir of dirs) {
    const graph = new GitGraph(dir);
    const ours = [];
    const peer = [];
    let counts;
    for (let r = 0; r < runs; r++) {
      let t0 = process.hrtime.bigint();
      const paths = await graph.getBfsPaths(depth);
      ours.push(ms(t0));
      t0 = process.hrtime.bigint();
      const found = execFileSync('find', [dir, '-maxdepth', String(depth), '-type', 'd'], { maxBuffer: 1 << 28 });
      peer.push(ms(t0));
      counts = `${paths.length} directories (find: ${found.toString().split('\n').length - 1}, hidden and ignored ones included)`;
    }
    const [a, b] = [median(ours), median(peer)];
    console.log(`${dir}: getBfsPaths ${a.toFixed(1)} ms, find ${b.toFixed(1)} ms: ${(a / b).toFixed(2)}x; ${counts}`);
  }
})();
