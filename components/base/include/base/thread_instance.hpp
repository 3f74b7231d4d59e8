// A thread's own instance of a type, for buffers reused across calls.
//
// `thread_instance<T, Tag>()` returns the calling thread's T (one per
// pair of T and Tag), made on first use. Hot loops should take the
// reference once, before the loop: in a shared library every use of a
// thread-local variable is a call into the dynamic linker, and the
// compiler may repeat that lookup at each use inside a loop; the reference
// returned by this out-of-line function is a plain pointer it keeps.
//
// Thread safety: each thread gets its own instance; the instance is used
// by that thread alone.
#pragma once

namespace base {

template <typename T, typename Tag = void>
[[gnu::noinline]] T& thread_instance() {
  thread_local T instance;
  return instance;
}

}  // namespace base
