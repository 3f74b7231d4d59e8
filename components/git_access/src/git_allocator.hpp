// libgit2's allocator: large blocks mapped from the system, the rest from
// the heap.
//
// libgit2 inflates every object it reads into a block of its own, and
// rebuilds a delta in a block the size of each base on its chain (up to
// tens of megabytes for generated headers). Once the C library has freed
// one such block, it serves the next ones from the reading thread's arena
// and stops trimming that arena's top, so each thread that ever read a
// large object keeps its largest read resident: on three copies of the
// Linux tree, 16 build readers kept 380 MB that way after the build. A
// mapped block goes back to the system when libgit2 frees it.
//
// Thread safety: the functions may be called from any thread; install
// once, before libgit2 allocates anything.
#pragma once

#include <cstddef>

namespace varno::git::detail {

// Blocks of at least this many bytes are mapped.
inline constexpr std::size_t kGitMappedFrom = std::size_t{1} << 20;

// Makes libgit2 allocate through the functions of this file. Call before
// git_libgit2_init.
void install_git_allocator();

}  // namespace varno::git::detail
