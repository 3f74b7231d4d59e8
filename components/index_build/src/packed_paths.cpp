#include "packed_paths.hpp"

#include <algorithm>
#include <cstring>

namespace varno {

void PackedPaths::append(std::string_view path) {
  if (blocks_.empty() || blocks_.back().size - blocks_.back().used < path.size()) {
    const std::size_t size = std::max(kBlockSize, path.size());
    blocks_.push_back(Block{{static_cast<char*>(base::map_block(size)), Block::Unmap{size}}, 0, size});
  }
  Block& block = blocks_.back();
  char* at = block.bytes.get() + block.used;
  if (!path.empty()) std::memcpy(at, path.data(), path.size());
  block.used += path.size();
  paths_.emplace_back(at, path.size());
}

std::vector<std::string> PackedPaths::into_strings() && {
  std::vector<std::string> strings;
  strings.reserve(paths_.size());
  for (const std::string_view path : paths_) strings.emplace_back(path);
  decltype(paths_)().swap(paths_);
  decltype(blocks_)().swap(blocks_);
  return strings;
}

}  // namespace varno
