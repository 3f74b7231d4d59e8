// Giving freed heap memory back to the system.
//
// The C library keeps what a process frees in per-thread arenas, so a large
// structure built on worker threads and then dropped leaves the process's
// resident size where it was. `release_free_memory` hands every arena's free
// pages back at once. It takes each arena's lock in turn, so callers use it
// once at the end of a phase (a construction done, a large structure
// dropped), never per item or from many threads in a loop.
//
// Thread safety: callable from any thread.
#pragma once

namespace base {

void release_free_memory();

}  // namespace base
