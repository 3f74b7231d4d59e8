'use strict';
// Thread-safe-function calls per second into JavaScript: one native thread
// queues N calls of a JavaScript callback; we time until the last arrives.
//   node bench/tsfn_calls.js [calls]
const path = require('node:path');
const probe = require(path.join(process.env.DORVIL_BUILD_DIR || path.join(__dirname, '..', 'build'),
  'napi_bridge_probe.node'));

const n = Number(process.argv[2] || 1000000);
const keep = setInterval(() => {}, 1000);
let count = 0;
const start = process.hrtime.bigint();
probe.callbackFlood((err, value) => {
  count++;
  if (value === 'done') {
    const ns = Number(process.hrtime.bigint() - start);
    clearInterval(keep);
    console.log(`${count - 1} calls in ${(ns / 1e6).toFixed(1)} ms: ${Math.round((count - 1) / (ns / 1e9))} calls/s`);
  }
}, n);
