// The JavaScript class `GitClient`: read-only history queries on one
// repository through libgit2, without starting the git program.
//
// The constructor opens the repository (no upward search) and keeps it
// behind a poisoning mutex for the object's life. Each of the six queries
// converts its arguments on the JavaScript thread (a commit id that is not
// 40 hexadecimal digits rejects with "invalid commit id" at once, before any
// work and without copying the text), then runs its body on the
// shared runtime's blocking pool: the body takes the mutex, checks the
// repository files its libgit2 work will read (a FIFO or device planted in
// `.git` rejects with "not a regular file: {path}" instead of holding the
// mutex for ever), does that work and hands back a value or the text the
// promise rejects with. A body that fails unexpectedly while holding the
// mutex rejects with "Panic occurred in <body>" and leaves the mutex
// poisoned; every later query of that client rejects with "Failed to lock
// repo: poisoned lock: another task failed inside".
//
// Thread safety: the members run on the JavaScript thread; the bodies of one
// client run one at a time on the blocking pool; clients share nothing.
#pragma once

#include "napi_bridge/registry.hpp"

namespace workspace_native::git_client {

// The class and its seven members, for the module's export table.
napi_bridge::ClassRecord git_client_class();

}  // namespace workspace_native::git_client
