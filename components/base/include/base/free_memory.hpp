// Giving freed heap memory back to the system.
//
// The C library keeps what a process frees in per-thread arenas, so a large
// structure built on worker threads and then dropped leaves the process's
// resident size where it was. `release_free_memory` hands every arena's free
// pages back at once. It takes each arena's lock in turn, so callers use it
// once at the end of a phase (a construction done, a large structure
// dropped), never per item or from many threads in a loop.
//
// Where another allocator stands in for the C library's (a sanitizer's
// runtime, or mimalloc in varnoctl), the C library's heap holds nothing of
// the process's and is left alone: `release_free_memory` does nothing, and
// the C library's heap settings are not worth making either.
//
// Thread safety: callable from any thread.
#pragma once

namespace base {

void release_free_memory();

// Whether the process allocates from the C library's heap.
bool uses_c_library_heap();

}  // namespace base
