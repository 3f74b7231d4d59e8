'use strict';
// scripts/demo as a user runs it: piped into a reader that stops early, and
// pointed at something that is not a repository.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const top = path.join(__dirname, '..', '..');
const demo = path.join(top, 'scripts', 'demo');
const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(top, 'build');
// The script takes its build directory relative to the checkout.
const env = { ...process.env, BUILD_DIR: path.relative(top, path.resolve(buildDir)) };

test('a closed pipe ends the demo quietly; a missing repository is named', () => {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'demo-')));
  try {
    execFileSync('git', ['init', '-q', root]);
    const text = Array.from({ length: 100 }, (_, i) => `needle ${i} ${'x'.repeat(60)}`).join('\n');
    for (let i = 0; i < 300; i++) fs.writeFileSync(path.join(root, `f${i}.txt`), text);
    execFileSync('git', ['-C', root, 'add', '-A']);
    execFileSync('git', ['-C', root, '-c', 'user.email=t@t', '-c', 'user.name=t', 'commit', '-qm', 'x']);
    const piped = spawnSync('bash', ['-c', 'set -o pipefail; "$0" "$1" needle | head -1', demo, root],
      { encoding: 'utf8', env });
    assert.equal(piped.stdout.split('\n').filter(Boolean).length, 1);
    assert.doesNotMatch(piped.stderr, /EPIPE|Error:|\n\s+at /, piped.stderr);
    assert.equal(piped.status, 0, piped.stderr);

    for (const missing of [path.join(root, 'nothing'), path.join(root, '.git')]) {
      const run = spawnSync(demo, [missing, 'needle'], { encoding: 'utf8', env });
      assert.equal(run.status, 1);
      assert.equal(run.stderr, `not a git repository: ${missing}\n`);
    }
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
