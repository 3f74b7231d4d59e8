#include "base/free_memory.hpp"

#include <dlfcn.h>
#include <malloc.h>

namespace base {

namespace {

// The process's `malloc` against the C library's own.
bool c_library_heap_in_use() {
  void* c_library = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  if (c_library == nullptr) return false;
  void* own = ::dlsym(c_library, "malloc");
  ::dlclose(c_library);
  return own != nullptr && own == ::dlsym(RTLD_DEFAULT, "malloc");
}

}  // namespace

bool uses_c_library_heap() {
  static const bool in_use = c_library_heap_in_use();
  return in_use;
}

namespace {

// Worked out as the library loads, on the loading thread: later, the
// loader's lock that the lookup takes could be held by a thread loading a
// library off a stalled disk, and a runtime worker must not wait on that.
[[maybe_unused]] const bool kKnownAtLoad = uses_c_library_heap();

}  // namespace

void release_free_memory() {
  // In a process that allocates elsewhere the C library's heap was never set
  // up, and its trim sets it up on first use without a lock: threads that
  // get there together crash in the trim, or each takes the heap for its own
  // without counting itself in, and the C library aborts the process when
  // the second of them ends.
  if (uses_c_library_heap()) ::malloc_trim(0);
}

}  // namespace base
