// A loopback Connect server of quorvane.v1.CodebaseSnapshotService that keeps
// what history sessions upload: it reassembles each upload's chunks and, on
// completion, writes the pack to <out>/<packChecksum>.pack; a checksum it
// already holds is answered with `already_present`.
// Usage: node history_server.mjs <generated _pb.js> <out dir> [--chunk-size N]
// Request headers steer one call: x-test-fail-<call>: <connect code> fails it,
// x-test-stall-<call>: <ms> delays it (<call>: create, chunk, complete),
// x-test-chunk-size: <n> sets the upload's chunk size (0 allowed).
// Prints {"port": N}, then one JSON line per call (with the request headers).
// GET /flush prints {"call": "flush"}: every record of an earlier call is out.
import * as http from "node:http";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { Code, ConnectError } from "@connectrpc/connect";
import { connectNodeAdapter } from "@connectrpc/connect-node";
import { boundLife, emit } from "../../../codebase_snapshot_rpc/tests/peers/common.mjs";

boundLife(300);
const pb = await import(pathToFileURL(process.argv[2]).href);
const out = process.argv[3];
mkdirSync(out, { recursive: true });
const sizeArg = process.argv.indexOf("--chunk-size");
const defaultChunkSize = sizeArg > 0 ? BigInt(process.argv[sizeArg + 1]) : 65536n;

const uploads = new Map();  // uploadId -> { checksum, chunks: [] }
const present = new Set();
let nextUpload = 1;

function headersOf(ctx) {
  return Object.fromEntries([...ctx.requestHeader.entries()].filter(([k]) => k.startsWith("x-") || k === "authorization"));
}

async function steer(call, ctx) {
  const stall = ctx.requestHeader.get(`x-test-stall-${call}`);
  if (stall) await new Promise((resolve) => setTimeout(resolve, Number(stall)));
  const fail = ctx.requestHeader.get(`x-test-fail-${call}`);
  if (fail) {
    const code = Object.entries(Code).find(([name]) => name.toLowerCase() === fail.replaceAll("_", ""));
    throw new ConnectError(`test failure of ${call}`, code ? code[1] : Code.Internal);
  }
}

const adapter = connectNodeAdapter({
  routes(router) {
    router.service(pb.CodebaseSnapshotService, {
      async createPackfileUpload(req, ctx) {
        const checksum = req.packfile?.packChecksum ?? "";
        emit({ call: "create", codebaseUuid: req.codebaseUuid, packChecksum: checksum, sha256: req.packfile?.sha256,
               sizeBytes: Number(req.packfile?.sizeBytes ?? 0n), headers: headersOf(ctx) });
        await steer("create", ctx);
        if (present.has(checksum)) return { result: { case: "alreadyPresent", value: {} } };
        const size = ctx.requestHeader.get("x-test-chunk-size");
        const uploadId = `upload-${nextUpload++}`;
        uploads.set(uploadId, { checksum, chunks: [] });
        return { result: { case: "upload", value: { uploadId, uploadMethod: { method: { case: "chunked",
                 value: { chunkSizeBytes: size !== undefined && size !== null ? BigInt(size) : defaultChunkSize } } } } } };
      },
      async uploadPackfileChunk(req, ctx) {
        emit({ call: "chunk", uploadId: req.uploadId, chunkIndex: req.chunkIndex, length: req.data.length });
        await steer("chunk", ctx);
        const upload = uploads.get(req.uploadId);
        if (!upload) throw new ConnectError("unknown upload", Code.NotFound);
        upload.chunks[req.chunkIndex] = Buffer.from(req.data);
        return {};
      },
      async completePackfileUpload(req, ctx) {
        const upload = uploads.get(req.uploadId);
        emit({ call: "complete", uploadId: req.uploadId, chunks: upload?.chunks.length ?? 0 });
        await steer("complete", ctx);
        if (!upload) throw new ConnectError("unknown upload", Code.NotFound);
        const path = join(out, `${upload.checksum}.pack`);
        writeFileSync(path, Buffer.concat(upload.chunks));
        present.add(upload.checksum);
        uploads.delete(req.uploadId);
        emit({ call: "stored", path });
        return {};
      },
    });
  },
});

const server = http.createServer((req, res) => {
  if (req.url === "/flush") {
    emit({ call: "flush" });
    res.end();
    return;
  }
  adapter(req, res);
});
server.listen(0, "127.0.0.1", () => emit({ port: server.address().port }));
