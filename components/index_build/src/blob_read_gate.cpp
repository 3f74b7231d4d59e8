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

git::GitResult<std::expected<git::Blob, git::BlobSkip>> BuildReadGates::read(git_odb& odb, const git::Oid& id,
                                                                              BlobReadGate::Admission& held) {
  BlobReadGate::Admission base;
  return git::read_blob_capped(odb, id, git::MAX_FILE_LEN, [&](std::size_t size) {
    held = blobs_.admit(size);
    base = bases_.admit(chains_.root_size(id));
  });
}

}  // namespace varno
