// An allocator for a few large buffers that threads reuse and grow, whose
// blocks are mapped from the system and unmapped when freed.
//
// A heap keeps what a thread frees near that thread: the C library's
// per-thread arenas, or a thread-caching allocator's pages, hold on to a
// freed buffer of megabytes, and the next one a little larger is taken
// beside it, so a phase that grows such buffers on many threads leaves the
// process's resident size far above what it uses. A mapped block goes back
// to the system the moment it is freed, whichever thread frees it. Small
// requests (below kMappedFrom) come from the heap as usual: a mapping costs
// a system call and a page at least.
//
// Thread safety: stateless; blocks may be freed on any thread.
#pragma once

#include <cstddef>
#include <limits>
#include <new>

namespace base {

inline constexpr std::size_t kMappedFrom = std::size_t{64} << 10;

// Maps `bytes` (rounded up to whole pages) of zero-filled memory; throws
// std::bad_alloc when the system has none.
void* map_block(std::size_t bytes);
// Unmaps a block of `map_block`, given the same size.
void unmap_block(void* block, std::size_t bytes) noexcept;

template <typename T>
struct MappedAllocator {
  using value_type = T;

  MappedAllocator() noexcept = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedFrom) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(map_block(bytes));
  }
  void deallocate(T* block, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kMappedFrom) ::operator delete(block);
    else unmap_block(block, bytes);
  }

  friend bool operator==(const MappedAllocator&, const MappedAllocator&) noexcept { return true; }
};

}  // namespace base
