// Bounds the bytes of large blobs the readers of one build hold at once.
//
// A reader's memory for a file grows with its size: the object database
// inflates it (and the delta bases it was built from), and the n-gram keys
// and their sort buffer take several times its bytes. Most files are
// small, but large ones come together (generated headers sit side by side
// in a tree), and with every reader on one at once the build's peak would
// grow with the number of readers. A reader about to read a large blob
// first asks for its size here, and waits while the others hold what the
// gate allows; small blobs pass without waiting.
//
// A blob larger than the gate's capacity is admitted alone, so every blob
// is read in the end. A delta base libgit2 inflates to build a blob is
// memory of the same kind: `BuildReadGates` passes a blob through a gate of
// each.
//
// Thread safety: `admit` may be called from any number of threads at once;
// an admission is released by whichever thread destroys it. The gate must
// outlive its admissions.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>

#include "git_access/blob.hpp"
#include "git_access/delta_bases.hpp"
#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"

namespace varno {

// What a build's readers share: blobs of 256 KiB or more, two of the
// largest read at once. Measured on the Linux tree, 16 readers: the peak of
// a build limited to 256 MB fell by 25-35 MB, and no build took longer.
inline constexpr std::uint64_t kLargeBlobBytes = 256 * 1024;
inline constexpr std::uint64_t kLargeBlobBytesAtOnce = 2 * git::MAX_FILE_LEN;
// And the delta bases libgit2 inflates to build them, from the size at
// which it stops caching them (1 MiB): on three copies of the Linux tree,
// whose generated headers are deltas of 4-24 MB siblings, 16 readers held
// 117 MB of such bases at once.
inline constexpr std::uint64_t kLargeBaseBytes = 1024 * 1024;
inline constexpr std::uint64_t kLargeBaseBytesAtOnce = 32 * 1024 * 1024;

class BlobReadGate {
 public:
  // Blobs of at least `large` bytes share `capacity` bytes.
  BlobReadGate(std::uint64_t capacity = kLargeBlobBytesAtOnce, std::uint64_t large = kLargeBlobBytes)
      : capacity_(capacity), large_(large) {}
  BlobReadGate(const BlobReadGate&) = delete;
  BlobReadGate& operator=(const BlobReadGate&) = delete;

  // The bytes of one admitted blob, given back when it is destroyed.
  class Admission {
   public:
    Admission() = default;
    Admission(Admission&& other) noexcept
        : gate_(std::exchange(other.gate_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Admission& operator=(Admission&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::exchange(other.gate_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Admission() { release(); }

   private:
    friend class BlobReadGate;
    Admission(BlobReadGate* gate, std::uint64_t bytes) : gate_(gate), bytes_(bytes) {}
    void release() noexcept {
      if (auto* gate = std::exchange(gate_, nullptr)) gate->give_back(bytes_);
    }
    BlobReadGate* gate_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Waits until a blob of `size` bytes may be read: at once when it is
  // small, else once it fits beside the blobs admitted before it.
  Admission admit(std::uint64_t size);

  // Readers waiting in `admit` now.
  std::size_t waiting() const;

 private:
  void give_back(std::uint64_t bytes) noexcept;

  const std::uint64_t capacity_;
  const std::uint64_t large_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t held_ = 0;
  std::size_t waiting_ = 0;
};

// The gates one build's readers pass to read a blob: its own size, and the
// size of the delta base its read inflates first (from the repository's
// pack files). A reader holds the base's admission while the blob is read
// (libgit2 frees the base then), and the blob's until it is done with the
// blob's bytes; it takes them in that order, so no holder waits for a
// reader behind it.
class BuildReadGates {
 public:
  explicit BuildReadGates(git::DeltaBases bases)
      : BuildReadGates(std::move(bases), kLargeBlobBytesAtOnce, kLargeBlobBytes, kLargeBaseBytesAtOnce,
                       kLargeBaseBytes) {}
  BuildReadGates(git::DeltaBases bases, std::uint64_t blob_capacity, std::uint64_t large_blob,
                 std::uint64_t base_capacity, std::uint64_t large_base)
      : chains_(std::move(bases)), blobs_(blob_capacity, large_blob), bases_(base_capacity, large_base) {}

  // Reads `id` as `read_blob_capped` does; `held` keeps the blob's admission.
  git::GitResult<std::expected<git::Blob, git::BlobSkip>> read(git_odb& odb, const git::Oid& id,
                                                                BlobReadGate::Admission& held);

  BlobReadGate& blobs() { return blobs_; }
  BlobReadGate& bases() { return bases_; }

 private:
  git::DeltaBases chains_;
  BlobReadGate blobs_;
  BlobReadGate bases_;
};

}  // namespace varno
