'use strict';
// The environment for peer programs (ps and the like): sanitizer runs preload
// the sanitizer runtime into node, and some programs hang with it preloaded.
function peerEnv() {
  const env = { ...process.env };
  delete env.LD_PRELOAD;
  return env;
}

module.exports = { peerEnv };
