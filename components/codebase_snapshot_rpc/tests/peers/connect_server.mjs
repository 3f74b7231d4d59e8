// A Connect server of quorvane.v1.CodebaseSnapshotService on a loopback port.
// Usage: node connect_server.mjs <generated _pb.js> (--tls <key> <cert> | --plain)
// Prints {"port": N}, then one {"request": …} line per call.
import * as http from "node:http";
import * as http2 from "node:http2";
import { pathToFileURL } from "node:url";
import { connectNodeAdapter } from "@connectrpc/connect-node";
import { boundLife, emit, headerList, tlsOptions } from "./common.mjs";

boundLife(120);
const pb = await import(pathToFileURL(process.argv[2]).href);
const { CodebaseSnapshotService } = pb;

const quiet = process.argv.includes("--quiet");  // no per-message records (benchmarks)
const hex = (bytes) => (quiet ? "" : Buffer.from(bytes).toString("hex"));
const adapter = connectNodeAdapter({
  routes(router) {
    router.service(CodebaseSnapshotService, {
      createPackfileUpload(req) {
        emit({ message: "create", codebaseUuid: req.codebaseUuid, packChecksum: req.packfile?.packChecksum,
               sha256: req.packfile?.sha256, sizeBytes: String(req.packfile?.sizeBytes ?? 0n) });
        if (req.packfile?.sizeBytes === 0n) return { result: { case: "alreadyPresent", value: {} } };
        return { result: { case: "upload", value: { uploadId: "upload-1",
                 uploadMethod: { method: { case: "chunked", value: { chunkSizeBytes: 3n } } } } } };
      },
      uploadPackfileChunk(req) {
        if (!quiet) emit({ message: "chunk", codebaseUuid: req.codebaseUuid, uploadId: req.uploadId, chunkIndex: req.chunkIndex,
               data: hex(req.data) });
        return {};
      },
      completePackfileUpload(req) {
        emit({ message: "complete", codebaseUuid: req.codebaseUuid, uploadId: req.uploadId,
               chunked: req.completion?.chunked !== undefined });
        return {};
      },
    });
  },
});

function record(req) {
  const sensitive = req.headers[http2.sensitiveHeaders] ?? [];
  emit({ request: req.url, httpVersion: req.httpVersion, headers: headerList(req.rawHeaders),
         sensitive: [...sensitive] });
}

const tls = tlsOptions(process.argv);
const handler = (req, res) => { if (!quiet) record(req); adapter(req, res); };
const server = tls
  ? http2.createSecureServer({ ...tls, allowHTTP1: true }, handler)
  : http.createServer(handler);
server.listen(0, "127.0.0.1", () => emit({ port: server.address().port }));
