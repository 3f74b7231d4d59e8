// Shared by the test peers: bounded life, one JSON line per event on stdout.
import { readFileSync } from "node:fs";

export function emit(record) {
  process.stdout.write(JSON.stringify(record) + "\n");
}

// Ends the peer when its parent closes stdin or after `seconds`.
export function boundLife(seconds) {
  process.stdin.on("end", () => process.exit(0));
  process.stdin.on("error", () => process.exit(0));
  process.stdin.resume();
  setTimeout(() => process.exit(0), seconds * 1000).unref();
}

// argv: --tls <key> <cert> | --plain
export function tlsOptions(argv) {
  const i = argv.indexOf("--tls");
  if (i < 0) return null;
  return { key: readFileSync(argv[i + 1]), cert: readFileSync(argv[i + 2]) };
}

// Request headers in arrival order, pseudo-headers left out.
export function headerList(raw) {
  const out = [];
  for (let i = 0; i + 1 < raw.length; i += 2) {
    if (!raw[i].startsWith(":")) out.push([raw[i], raw[i + 1]]);
  }
  return out;
}
