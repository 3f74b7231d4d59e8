'use strict';
// GitClient.getCommitChain(DoGetFiles) against `git diff-tree -r -M100%` on
// generated histories whose names sort around "/" (test/js/chain_history.js
// says what they hold and how git's answer maps to the client's).
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeHistory, compareChain } = require('./chain_history');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', '..', 'build');
const { GitClient } = require(path.join(buildDir, 'workspace_native.node'));

const created = [];
process.on('exit', () => created.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));

test('generated histories list the files git lists', async () => {
  for (const seed of [1, 2, 3, 4, 5]) {
    const dir = makeHistory(seed, 40);
    created.push(dir);
    const { commits, mismatches } = await compareChain(GitClient, dir);
    assert.equal(commits, 40);
    assert.deepEqual(mismatches, [], `seed ${seed}`);
  }
});
