/*
 * Supplies the functions through which libgit2 allocates, choosing between heap and mapped memory
 * by size. Requests end up in allocate or, for a small block that stays small, in std::realloc. A
 * Header in front of each block records its size and origin, which release and git_realloc need
 * because libgit2 passes back only a pointer.
 */
#include "git_allocator.hpp"

#include <git2.h>
#include <git2/sys/alloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/mapped_allocator.hpp"

namespace varno::git::detail {

namespace {

// Each block starts with its size and where it came from; libgit2 gets the
// bytes after it, aligned as malloc's.
struct alignas(16) Header {
  // The size libgit2 asked for, without the header.
  std::size_t size;
  std::size_t mapped;
};

void* from(Header* header) { return header + 1; }
Header* header_of(void* block) { return static_cast<Header*>(block) - 1; }

void* allocate(std::size_t n, bool zeroed) {
  // Guards the addition below, which would otherwise wrap to a tiny block.
  if (n > std::numeric_limits<std::size_t>::max() - sizeof(Header)) {
    git_error_set_oom();
    return nullptr;
  }
  const std::size_t total = n + sizeof(Header);
  Header* header = nullptr;
  // The choice goes by n, not the total: a request of exactly 1 MiB is mapped, one byte less comes
  // from the heap.
  const bool mapped = n >= kGitMappedFrom;
  if (mapped) {
    try {
      header = static_cast<Header*>(base::map_block(total));  // zero-filled
    } catch (const std::bad_alloc&) {
      header = nullptr;
    }
  } else {
    header = static_cast<Header*>(zeroed ? std::calloc(1, total) : std::malloc(total));
  }
  if (header == nullptr) {
    git_error_set_oom();
    return nullptr;
  }
  *header = Header{n, mapped ? 1u : 0u};
  return from(header);
}

void release(void* block) {
  if (block == nullptr) return;
  Header* header = header_of(block);
  // Unmapping needs the same length that was mapped, so the header is added back to the recorded
  // size.
  if (header->mapped) base::unmap_block(header, header->size + sizeof(Header));
  else std::free(header);
}

bool product(std::size_t a, std::size_t b, std::size_t& out) {
  if (__builtin_mul_overflow(a, b, &out)) {
    git_error_set_oom();
    return false;
  }
  return true;
}

void* git_malloc(std::size_t n, const char*, int) { return allocate(n, false); }

void* git_calloc(std::size_t nelem, std::size_t elsize, const char*, int) {
  std::size_t n = 0;
  return product(nelem, elsize, n) ? allocate(n, true) : nullptr;
}

char* copy_of(const char* str, std::size_t length) {
  auto* out = static_cast<char*>(allocate(length + 1, false));
  if (out == nullptr) return nullptr;
  std::memcpy(out, str, length);
  out[length] = '\0';
  return out;
}

char* git_strdup(const char* str, const char*, int) { return copy_of(str, std::strlen(str)); }
// Stops at a NUL or after n bytes, whereas git_substrdup copies exactly n bytes.
char* git_strndup(const char* str, std::size_t n, const char*, int) { return copy_of(str, ::strnlen(str, n)); }
char* git_substrdup(const char* str, std::size_t n, const char*, int) { return copy_of(str, n); }

void* git_realloc(void* block, std::size_t size, const char* file, int line) {
  if (block == nullptr) return git_malloc(size, file, line);
  Header* header = header_of(block);
  if (!header->mapped && size < kGitMappedFrom) {
    // The old header moves along with the bytes, so mapped stays 0 and only the size needs
    // updating.
    auto* moved = static_cast<Header*>(std::realloc(header, size + sizeof(Header)));
    if (moved == nullptr) {
      git_error_set_oom();
      return nullptr;
    }
    moved->size = size;
    return from(moved);
  }
  // Reached when either the old or the new block is mapped. Shrinking 3 MiB to 4096 bytes copies
  // 4096 bytes to the heap and unmaps the rest. If allocation fails, the old block is untouched
  // and still belongs to the caller.
  void* grown = allocate(size, false);
  if (grown == nullptr) return nullptr;
  std::memcpy(grown, block, std::min(size, header->size));
  release(block);
  return grown;
}

void* git_reallocarray(void* block, std::size_t nelem, std::size_t elsize, const char* file, int line) {
  std::size_t n = 0;
  return product(nelem, elsize, n) ? git_realloc(block, n, file, line) : nullptr;
}

void* git_mallocarray(std::size_t nelem, std::size_t elsize, const char* file, int line) {
  std::size_t n = 0;
  return product(nelem, elsize, n) ? git_malloc(n, file, line) : nullptr;
}

}  // namespace

void install_git_allocator() {
  // Filled by position, so the order must match the fields of git_allocator. Blocks allocated
  // before this call would lack the Header that release reads.
  static git_allocator allocator{git_malloc,  git_calloc,        git_strdup,       git_strndup, git_substrdup,
                                 git_realloc, git_reallocarray, git_mallocarray, release};
  git_libgit2_opts(GIT_OPT_SET_ALLOCATOR, &allocator);
}

}  // namespace varno::git::detail
