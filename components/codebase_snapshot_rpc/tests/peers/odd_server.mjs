// A hand-written HTTP/1.1 server on loopback that answers as the request's
// "x-test-case" header says, for the answers a real Connect server never
// gives (with "x-early", before the request's body has come). It also
// accepts TCP connections on a second port and never answers them (a
// stalled TLS handshake).
// Usage: node odd_server.mjs [--tls <key> <cert>]  (TLS: HTTP/2 by ALPN)
// Prints {"port": N, "stallPort": M}, then one {"request": …} line per call.
import * as http from "node:http";
import * as http2 from "node:http2";
import * as net from "node:net";
import * as zlib from "node:zlib";
import { boundLife, emit, headerList, tlsOptions } from "./common.mjs";

boundLife(120);

const proto = { "content-type": "application/proto" };
// An unknown length-delimited field 1 padding a message to exactly `total` bytes.
function paddedMessage(total) {
  for (let n = total - 2; n > 0; n--) {
    const len = [];
    let v = n;
    while (v >= 0x80) { len.push((v & 0x7f) | 0x80); v >>>= 7; }
    len.push(v);
    if (1 + len.length + n === total) return Buffer.concat([Buffer.from([0x0a, ...len]), Buffer.alloc(n, 0x61)]);
  }
  throw new Error("no padding for " + total);
}

const cases = {
  "status": (req, res) => {
    const status = Number(req.headers["x-status"]);
    res.writeHead(status, { "content-type": "text/plain" });
    res.end("plain text");
  },
  "404html": (req, res) => { res.writeHead(404, { "content-type": "text/html" }); res.end("<html>nope</html>"); },
  "418unknown": (req, res) => {
    res.writeHead(418, { "content-type": "application/json" });
    res.end('{"code":"not_a_code","message":"teapot"}');
  },
  "503json": (req, res) => {
    res.writeHead(503, { "content-type": "application/json" });
    res.end('{"code":"unavailable","message":"try later","details":[{"type":"x.Detail","value":"AQI"}]}');
  },
  "302": (req, res) => { res.writeHead(302, { location: "/elsewhere" }); res.end("moved"); },
  "repeated": (req, res) => {
    res.writeHead(400, { "content-type": "application/json" });
    res.end('{"code":"unavailable","code":"aborted","message":"x"}');
  },
  "gzip-corrupt-401": (req, res) => {
    res.writeHead(401, { "content-type": "application/json", "content-encoding": "gzip" });
    res.end("not gzip at all");
  },
  "gzip-corrupt-200": (req, res) => {
    res.writeHead(200, { ...proto, "content-encoding": "gzip" });
    res.end("not gzip at all");
  },
  "gzip-bomb": (req, res) => {
    res.writeHead(200, { ...proto, "content-encoding": "gzip" });
    res.end(zlib.gzipSync(Buffer.alloc(5 * 1024 * 1024)));
  },
  "gzip-ok": (req, res) => {
    res.writeHead(200, { ...proto, "content-encoding": "gzip" });
    res.end(zlib.gzipSync(Buffer.from([0x08, 0x01])));
  },
  "br": (req, res) => { res.writeHead(200, { ...proto, "content-encoding": "br" }); res.end("x"); },
  "empty-encoding": (req, res) => { res.writeHead(200, { ...proto, "content-encoding": "" }); res.end("x"); },
  "identity": (req, res) => {
    res.writeHead(200, { ...proto, "content-encoding": "identity" });
    res.end(Buffer.from([0x08, 0x01]));
  },
  "json-ct": (req, res) => { res.writeHead(200, { "content-type": "application/json" }); res.end("{}"); },
  "html-ct": (req, res) => { res.writeHead(200, { "content-type": "text/html" }); res.end(""); },
  "proto-charset": (req, res) => {
    res.writeHead(200, { "content-type": "application/proto; charset=utf-8", "trailer-x-t": "1" });
    res.end();
  },
  "limit": (req, res) => { res.writeHead(200, proto); res.end(paddedMessage(4194304)); },
  "limit+1": (req, res) => { res.writeHead(200, proto); res.end(paddedMessage(4194305)); },
  "204": (req, res) => { res.writeHead(204); res.end(); },
  "bad-wire-type": (req, res) => { res.writeHead(200, proto); res.end(Buffer.from([0x0e])); },
  // A length that is not the body's: more announced than sent, or less.
  "length-short": (req, res) => {
    res.writeHead(200, { ...proto, "content-length": "100" });
    res.end(Buffer.from([0x08, 0x01]));
  },
  "length-long": (req, res) => {
    res.writeHead(200, { ...proto, "content-length": "1" });
    res.end(Buffer.from([0x08, 0x01, 0x08, 0x01]));
  },
  // More announced than sent, then the connection closes.
  "length-cut": (req, res) => {
    res.writeHead(200, { ...proto, "content-length": "100" });
    res.write(Buffer.from([0x08, 0x01]), () => {
      if (req.httpVersion === "2.0") req.stream.session.destroy();
      else req.socket.destroy();
    });
  },
  "hang": () => {},
  "record": (req, res) => { res.writeHead(200, proto); res.end(); },
};

const tls = tlsOptions(process.argv);
const handler = (req, res) => {
  const started = process.hrtime.bigint();
  const frames = [];
  const chunks = [];
  req.on("data", (d) => {
    frames.push({ len: d.length, ms: Number(process.hrtime.bigint() - started) / 1e6 });
    chunks.push(d);
  });
  const answer = cases[req.headers["x-test-case"] ?? "record"] ?? cases.record;
  // "x-early": answer at once, before the request's body has come.
  if (req.headers["x-early"]) {
    answer(req, res);
    return;
  }
  req.on("end", () => {
    emit({ request: req.url, httpVersion: req.httpVersion, headers: headerList(req.rawHeaders), frames,
           body: Buffer.concat(chunks).toString("hex") });
    answer(req, res);
  });
};
const server = tls ? http2.createSecureServer({ ...tls, allowHTTP1: true }, handler) : http.createServer(handler);
server.keepAliveTimeout = 1000;

const stalled = [];
const stall = net.createServer((socket) => { stalled.push(socket); });
server.listen(0, "127.0.0.1", () => {
  stall.listen(0, "127.0.0.1", () => emit({ port: server.address().port, stallPort: stall.address().port }));
});
