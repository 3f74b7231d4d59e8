// Objects that the source packs hold as deltas, resolved with bounded memory.
//
// A delta chain is followed down to its whole base (offset deltas inside
// their pack, reference deltas through the first source pack that lists the
// base, at most `kMaxDeltaDepth` hops), then rebuilt level by level through
// scratch files: each level is inflated and applied piece by piece, its base
// read back from the file the level below wrote. The scratch files keep the
// levels they hold (the least recently used is reused), so chains that share
// levels, as neighbouring objects' chains do, rebuild them once. The object
// is hashed from its file and must be exactly the one asked for. Memory stays
// at a few fixed buffers whatever the size of the objects; the scratch files
// live in the cycle's directory, unlinked from the start.
//
// A chain that cannot be followed (a base outside the source packs, a bad
// entry, a delta that does not fit its base, a digest that does not match)
// is an error; the caller then reads the object through the repository.
//
// Thread safety: one resolver belongs to one cycle's thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codebase_snapshot_history/source_pack.hpp"
#include "snapvault/io/buffered_file.hpp"
#include "snapvault/objects/object_kind.hpp"
#include "snapvault/objects/pack_entry_header.hpp"
#include "snapvault/oid.hpp"

namespace codebase_snapshot_history {

inline constexpr std::size_t kMaxDeltaDepth = 64;
// At most this many rebuilt levels are kept, each in its own scratch file,
// and at most this many bytes of them (the one just written excepted).
inline constexpr std::size_t kScratchFiles = 64;
inline constexpr std::uint64_t kScratchBytes = std::uint64_t{128} << 20;

class DeltaResolver {
 public:
  // The base of a delta is read through a direct-mapped cache of blocks: a
  // base up to 1 MiB is read once, a larger one as its copies need it.
  static constexpr std::size_t kBlockSize = 4096;
  static constexpr std::size_t kCachedBlocks = 256;

  // One entry of a delta chain.
  using Link = SourceEntry;
  struct BlockCache {
    std::unique_ptr<std::uint8_t[]> bytes;  // kCachedBlocks slots
    std::vector<std::uint64_t> held;        // the base block in each slot
  };
  // What a delta object is, read from its chain's headers and its first bytes.
  struct Probe {
    snapvault::ObjectKind kind = snapvault::ObjectKind::Blob;
    std::uint64_t size = 0;
  };
  // An object rebuilt into a scratch file: its first `size` bytes.
  struct Resolved {
    snapvault::ObjectKind kind = snapvault::ObjectKind::Blob;
    std::uint64_t size = 0;
    int fd = -1;  // owned by the resolver, valid until the next `resolve`
  };

  DeltaResolver(const std::vector<SourcePack>& sources, std::filesystem::path scratch_dir,
                std::uint64_t scratch_bytes = kScratchBytes);

  // The kind and size of `id`, which the first source pack listing it holds
  // as a delta; its chain is kept for the `resolve` that usually follows.
  std::expected<Probe, std::string> probe(const snapvault::Oid& id);
  // The object `id` itself.
  std::expected<Resolved, std::string> resolve(const snapvault::Oid& id);
  // The bytes of a small object of `kind` the source packs hold, whole or as
  // a delta, checked against `id`.
  std::expected<std::vector<std::uint8_t>, std::string> read(const snapvault::Oid& id, snapvault::ObjectKind kind);

 private:
  // A scratch file and the chain level whose content it holds.
  struct Scratch {
    snapvault::io::FileHandle file;
    const SourcePack* source = nullptr;  // none: holds nothing usable
    std::uint64_t start = 0;             // the level's entry in `source`
    std::uint64_t length = 0;
    std::uint64_t used = 0;  // when it was last read or written
  };

  std::expected<void, std::string> follow_chain(const snapvault::Oid& id);
  Scratch* holding(const Link& link);
  // Trims `written` to its content and forgets the least recently used
  // levels while the kept ones exceed the scratch budget.
  std::expected<void, std::string> keep_within_budget(const Scratch* written);
  // The least recently used scratch file other than `keep`, emptied.
  std::expected<Scratch*, std::string> victim(const Scratch* keep);

  const std::vector<SourcePack>& sources_;
  std::filesystem::path scratch_dir_;
  std::uint64_t scratch_bytes_;
  std::array<Scratch, kScratchFiles> scratch_;
  std::uint64_t clock_ = 0;
  BlockCache cache_;
  std::vector<Link> chain_;  // of `chain_id_`, from its entry down to the whole base
  snapvault::Oid chain_id_;
};

}  // namespace codebase_snapshot_history
