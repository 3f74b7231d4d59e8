// One history upload cycle of a session.
//
// `run_cycle` checks the codebase id, takes the session's live state, makes
// a fresh cycle directory "h-XXXXXX" under `<base>/codebases/<id>/staging`,
// packs new commits into one pack and one batch on the blocking pool, uploads
// the pack (create, one chunk call at a time, complete; each call raced
// against the session's cancellation signal), settles the batch on the
// blocking pool (done, or released when the upload failed) and builds the
// host's result. Every end after the directory was made removes it. Nothing
// is retried inside a cycle.
//
// It rejects (a message, no result) only for an id that is not a UUID
// ("BUG: invalid codebase_uuid passed to run_cycle: ...") and when one of
// its two blocking steps fails unexpectedly ("cycle thread panicked: ...",
// "finalize thread panicked: ...").
//
// Thread safety: runs on a runtime worker; cycles of one or several
// sessions may run at once (they share the client and the connection).
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "base/runtime.hpp"
#include "history_session/cycle_result.hpp"
#include "history_session/history_session.hpp"

namespace history_session {

// The settings of the runtime cycles are meant to run on: one worker, named
// "history-rt", and a blocking pool as large as the process allows. A
// cycle's tasks make and free many small objects (coroutine frames,
// requests, replies) on whichever worker resumes them, and each worker's
// allocator keeps a cache of freed ones for its own thread: on a runtime of
// a worker per processor, idle memory grew by megabytes over the first
// cycles, as more workers took part. The tasks mostly wait on the blocking
// pool and the network, so one worker does not slow them.
inline base::rt::Runtime::Options cycle_runtime_options() {
  base::rt::Runtime::Options options;
  options.worker_threads = 1;
  options.thread_name = "history-rt";
  options.max_blocking_threads = base::rt::max_blocking_threads_allowed();
  return options;
}

base::rt::Task<std::expected<CycleResult, std::string>> run_cycle(std::shared_ptr<HistorySession> session,
                                                                  std::string codebase_id, std::string repo_path);

}  // namespace history_session
