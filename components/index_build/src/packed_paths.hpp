// The paths of a build's documents, in document order, packed in large
// blocks the store maps from the system.
//
// A path kept as a string of its own is a small heap block taken by the
// reading thread that registered it, beside that thread's short-lived
// buffers: each path keeps a page of that thread's heap resident after the
// buffers around it are freed, and the pages so held grow with the number
// of documents. Packed here, 235,000 paths take about 13 MB of blocks of
// their own, wherever they were registered.
//
// Thread safety: none; the store appends under its documents' lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mapped_allocator.hpp"

namespace varno {

class PackedPaths {
 public:
  PackedPaths() = default;
  PackedPaths(PackedPaths&&) noexcept = default;
  PackedPaths& operator=(PackedPaths&&) noexcept = default;

  // Appends `path`; it is the `size() - 1`th.
  void append(std::string_view path);
  std::size_t size() const { return paths_.size(); }
  std::string_view operator[](std::size_t i) const { return paths_[i]; }

  // The paths as strings, in order; the blocks go back to the system.
  std::vector<std::string> into_strings() &&;

 private:
  // A block's bytes, of at least kBlockSize (more for a longer path).
  struct Block {
    struct Unmap {
      std::size_t bytes;
      void operator()(char* block) const noexcept { base::unmap_block(block, bytes); }
    };
    std::unique_ptr<char, Unmap> bytes;
    std::size_t used = 0;
    std::size_t size = 0;
  };
  static constexpr std::size_t kBlockSize = std::size_t{1} << 20;

  std::vector<Block> blocks_;
  std::vector<std::string_view, base::MappedAllocator<std::string_view>> paths_;
};

}  // namespace varno
