'use strict';
// Export throughput of the snapshot client's trace export against the
// OpenTelemetry JavaScript SDK (BasicTracerProvider, BatchSpanProcessor,
// OTLP/HTTP protobuf exporter), both posting the same spans to one loopback
// receiver in the same run. Throughput counts from the first span started
// to the last batch posted. Usage:
//   node bench/snapshot_trace_export.bench.js [spans] [runs]
const http = require('node:http');
const path = require('node:path');
const { execFile } = require('node:child_process');
const { BasicTracerProvider, BatchSpanProcessor } = require('@opentelemetry/sdk-trace-base');
const { OTLPTraceExporter } = require('@opentelemetry/exporter-trace-otlp-proto');
const { resourceFromAttributes } = require('@opentelemetry/resources');

const buildDir = process.env.DORVIL_BUILD_DIR ?? path.join(__dirname, '..', 'build');
const driver = path.join(buildDir, 'bench', 'snapshot_trace_export_driver');
const spans = Number(process.argv[2] ?? 100000);
const runs = Number(process.argv[3] ?? 5);
const batch = { maxQueueSize: spans, maxExportBatchSize: 512, scheduledDelayMillis: 5000 };

function receiver() {
  const stats = { requests: 0, bytes: 0 };
  const server = http.createServer((req, res) => {
    req.on('data', (chunk) => { stats.bytes += chunk.length; });
    req.on('end', () => {
      stats.requests += 1;
      res.writeHead(200, { 'content-type': 'application/x-protobuf' });
      res.end();
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, stats })));
}

function runNative(url) {
  const env = {
    ...process.env,
    OTEL_BSP_MAX_QUEUE_SIZE: String(batch.maxQueueSize),
    OTEL_BSP_MAX_EXPORT_BATCH_SIZE: String(batch.maxExportBatchSize),
    OTEL_BSP_SCHEDULE_DELAY: String(batch.scheduledDelayMillis),
  };
  return new Promise((resolve, reject) => {
    execFile(driver, [url, String(spans)], { env }, (err, stdout) => {
      if (err) reject(err);
      else resolve(JSON.parse(stdout));
    });
  });
}

async function runJs(url) {
  // forceFlush posts every queued batch at once: allow them all (the native
  // export posts one batch at a time).
  const exporter = new OTLPTraceExporter({
    url, headers: { authorization: 'Bearer bench-token' }, concurrencyLimit: Math.ceil(spans / 512) + 1,
  });
  const provider = new BasicTracerProvider({
    resource: resourceFromAttributes({ 'service.name': 'codebase-snapshot-client' }),
    spanProcessors: [new BatchSpanProcessor(exporter, batch)],
  });
  const tracer = provider.getTracer('codebase-snapshot-client');
  const start = process.hrtime.bigint();
  for (let i = 0; i < spans; i++) {
    // The attributes the native bridge records for the same span.
    const span = tracer.startSpan('snapshotter.startup', {
      attributes: {
        codebase: 'c-1', files: '3', 'code.filepath': __filename, 'code.lineno': 42,
        'code.namespace': 'snapvault::snapshotter', 'thread.id': process.pid, 'thread.name': 'main',
      },
    });
    span.setAttribute('busy_ns', 1000);
    span.setAttribute('idle_ns', 0);
    span.end();
  }
  await provider.forceFlush();
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  await provider.shutdown();
  return { spans, ms };
}

async function main() {
  const { server, stats } = await receiver();
  const url = `http://127.0.0.1:${server.address().port}/v1/traces`;
  const rows = [];
  for (let r = 0; r < runs; r++) {
    stats.requests = 0; stats.bytes = 0;
    const native = await runNative(url);
    const nativeStats = { ...stats };
    stats.requests = 0; stats.bytes = 0;
    const js = await runJs(url);
    rows.push({ native, nativeStats, js, jsStats: { ...stats } });
  }
  server.close();
  const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const nativeRate = median(rows.map((r) => spans / (r.native.ms / 1000)));
  const jsRate = median(rows.map((r) => spans / (r.js.ms / 1000)));
  for (const r of rows) {
    console.log(JSON.stringify({
      native_ms: r.native.ms, native_dropped: r.native.dropped, native_requests: r.nativeStats.requests,
      native_bytes: r.nativeStats.bytes, js_ms: Math.round(r.js.ms * 10) / 10, js_requests: r.jsStats.requests,
      js_bytes: r.jsStats.bytes,
    }));
  }
  console.log(JSON.stringify({
    spans, runs, native_spans_per_s: Math.round(nativeRate), js_spans_per_s: Math.round(jsRate),
    ratio: Math.round((nativeRate / jsRate) * 100) / 100,
  }));
}

main().catch((e) => { console.error(e); process.exit(1); });
