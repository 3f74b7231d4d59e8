'use strict';
// Peers of the tests that exit a process while its clients are busy: a
// loopback HTTPS receiver with a self-signed certificate made by the openssl
// program, and host processes told to exit once the test's condition holds.
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');

// Answers every request with `status` and the JSON `body`, and counts them.
// Clients trust it through SSL_CERT_FILE=`cert` (with SSL_CERT_DIR empty).
async function tlsReceiver(dir, status, body) {
  const key = path.join(dir, 'receiver-key.pem');
  const cert = path.join(dir, 'receiver-cert.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert],
  { stdio: 'ignore' });
  let requests = 0;
  const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) }, (req, res) => {
    req.resume();
    req.on('end', () => {
      requests++;
      res.writeHead(status, { 'content-type': 'application/json' });
      res.end(JSON.stringify(body));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `https://127.0.0.1:${server.address().port}/`,
    env: { ...process.env, SSL_CERT_FILE: cert, SSL_CERT_DIR: '' },
    requests: () => requests,
    close() {
      server.closeAllConnections();
      server.close();
    },
  };
}

// Runs `hosts` copies of `script` (a node program that exits on a line of
// standard input; its argument is a prefix of its own for scratch paths),
// tells all of them to exit once `ready()` holds, and resolves to how each
// ended: { status, signal, stderr }.
async function exitWhenReady(script, { hosts = 4, env, prefix, ready }) {
  const children = Array.from({ length: hosts }, (_, n) =>
    spawn(process.execPath, ['-e', script, `${prefix}${n}-`], { env, timeout: 120000, stdio: ['pipe', 'ignore', 'pipe'] }));
  const ended = children.map((child) => new Promise((resolve) => {
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('close', (status, signal) => resolve({ status, signal, stderr }));
  }));
  let closed = false;
  Promise.race(ended).then(() => { closed = true; });
  while (!ready() && !closed) await new Promise((resolve) => setTimeout(resolve, 5));
  for (const child of children) child.stdin.end('exit\n');
  return Promise.all(ended);
}

module.exports = { tlsReceiver, exitWhenReady };
