'use strict';
// The history upload's test peers: a loopback Connect server that keeps what
// it is sent (components/history_session/tests/peers/history_server.mjs), the
// git and sqlite3 programs, and scratch directories removed at exit.
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { peerEnv } = require('./peer_env');
const { waitUntil } = require('./wait_until');

const repoRoot = path.join(__dirname, '..', '..');
const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(repoRoot, 'build');

const CODEBASE = '0123456789abcdef0123456789abcdef';
const HYPHENATED = '01234567-89ab-cdef-0123-456789abcdef';

const created = [];
process.on('exit', () => created.forEach((d) => fs.rmSync(d, { recursive: true, force: true })));
const tmp = (prefix, parent = os.tmpdir()) => {
  const dir = fs.mkdtempSync(path.join(parent, prefix));
  created.push(dir);
  return dir;
};

const gitEnv = { ...peerEnv(), GIT_CONFIG_NOSYSTEM: '1', HOME: os.tmpdir(), GIT_AUTHOR_NAME: 'a', GIT_AUTHOR_EMAIL: 'a@a',
                 GIT_COMMITTER_NAME: 'c', GIT_COMMITTER_EMAIL: 'c@c' };
const git = (cwd, ...args) => execFileSync('git', args, { cwd, env: gitEnv, encoding: 'utf8', maxBuffer: 1 << 28 });
// The shell waits for a lock instead of failing at once: after a cycle's
// promise settles, the session's last connection may still be closing, and
// a closing connection checkpoints the write-ahead log under a lock.
const sqlite = (base, sql) =>
  execFileSync('sqlite3', ['-batch', '-cmd', '.timeout 30000', path.join(base, 'state', 'state.db'), sql],
    { encoding: 'utf8' }).trim();

// The protobuf-es module of the service, generated beside the build so that
// node finds the repository's packages from it.
function generatedService() {
  const dir = tmp('history-session-js-', buildDir);
  execFileSync('protoc', [`--plugin=protoc-gen-es=${path.join(repoRoot, 'node_modules/.bin/protoc-gen-es')}`,
    `--es_out=${dir}`, '--es_opt=target=js',
    `--proto_path=${path.join(repoRoot, 'components/codebase_snapshot_rpc/tests/peers')}`, 'snapshot_service.proto']);
  fs.writeFileSync(path.join(dir, 'package.json'), '{"type": "module"}\n');
  return path.join(dir, 'snapshot_service_pb.js');
}

class HistoryServer {
  constructor(service, chunkSize) {
    this.packs = tmp('history-packs-');
    this.records = [];
    this.child = spawn(process.execPath,
      [path.join(repoRoot, 'components/history_session/tests/peers/history_server.mjs'), service, this.packs,
        '--chunk-size', String(chunkSize)], { cwd: repoRoot, stdio: ['pipe', 'pipe', 'inherit'] });
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => this.records.push(JSON.parse(line)));
  }
  async start() {
    const first = await waitUntil('the server port', () => this.records.find((r) => r.port));
    this.port = first.port;
    this.url = `http://127.0.0.1:${this.port}`;
  }
  // Records from now on.
  mark() { return this.records.length; }
  // Waits until the records of every call made so far are in.
  async flush() {
    const mark = this.mark();
    await fetch(`${this.url}/flush`);
    await waitUntil('the server records', () => this.since(mark, 'flush').length > 0);
  }
  since(mark, call) { return this.records.slice(mark).filter((r) => !call || r.call === call); }
  stop() { this.child.stdin.end(); }
}

module.exports = { CODEBASE, HYPHENATED, HistoryServer, generatedService, tmp, git, gitEnv, sqlite };
