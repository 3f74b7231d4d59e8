#include "blob_read_gate.hpp"

#include <algorithm>

namespace varno {

BlobReadGate::Admission BlobReadGate::admit(std::uint64_t size) {
  if (size < large_) return {};
  const std::uint64_t bytes = std::min(size, capacity_);
  std::unique_lock lock(mutex_);
  ++waiting_;
  freed_.wait(lock, [&] { return held_ + bytes <= capacity_; });
  --waiting_;
  held_ += bytes;
  return Admission(this, bytes);
}

std::size_t BlobReadGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void BlobReadGate::give_back(std::uint64_t bytes) noexcept {
  {
    std::lock_guard lock(mutex_);
    held_ -= bytes;
  }
  freed_.notify_all();
}

}  // namespace varno
