// Independent digests for the Merkle tree tests.
//   node oracle.js hash <file>...        one digest per line
//   node oracle.js tree <dir>...         the root digest of those roots
// A file digest is SHA-256 over the text TextDecoder gives; a directory's is
// SHA-256 over its children's sorted hexadecimal digests (files of at most
// 2 MiB, symbolic links left out, empty directories contributing nothing).
'use strict';
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');

const sha = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
const fileDigest = (f) => sha(Buffer.from(new TextDecoder().decode(fs.readFileSync(f))));
const combine = (digests) => sha(digests.slice().sort().join(''));

function dirDigest(dir) {
  const digests = [];
  for (const ent of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, ent.name);
    if (ent.isDirectory()) {
      const d = dirDigest(p);
      if (d !== null) digests.push(d);
    } else if (ent.isFile() && fs.statSync(p).size <= 2097152) {
      digests.push(fileDigest(p));
    }
  }
  return digests.length === 0 ? null : combine(digests);
}

const [cmd, ...args] = process.argv.slice(2);
if (cmd === 'hash') {
  for (const f of args) console.log(fileDigest(f));
} else if (cmd === 'tree') {
  if (args.length === 1) {
    console.log(dirDigest(args[0]) ?? sha(''));
  } else {
    const digests = args.map(dirDigest).filter((d) => d !== null);
    console.log(digests.length === 0 ? sha('') : digests.length === 1 ? digests[0] : combine(digests));
  }
}
