// Objects that the source packs hold as deltas, resolved with bounded memory.
//
// A delta chain is followed down to its whole base (offset deltas inside
// their pack, reference deltas through the first source pack that lists the
// base, at most `kMaxDeltaDepth` hops), then rebuilt level by level: each
// level is inflated and applied piece by piece onto the level below. A small
// level (a sixteenth of the memory budget at most) is rebuilt in memory, a
// larger one into a scratch file, its base read back through a block cache.
// Rebuilt levels are kept (the least recently used make room), so chains
// that share levels, as neighbouring objects' chains do, rebuild them once:
// in memory up to the memory budget, in scratch files up to the scratch
// budget. The object is hashed as rebuilt and must be exactly the one asked
// for. Memory stays at the memory budget and a few fixed buffers whatever
// the size of the objects; the scratch files live in the cycle's directory,
// unlinked from the start.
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
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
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
// Levels of up to a sixteenth of this are rebuilt and kept in memory, at
// most this many bytes of them (the one just rebuilt excepted).
inline constexpr std::uint64_t kMemoryBytes = std::uint64_t{1} << 20;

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
  // An object rebuilt in memory (`bytes`) or into a scratch file (its first
  // `size` bytes); either is the resolver's, valid until the next `resolve`.
  struct Resolved {
    snapvault::ObjectKind kind = snapvault::ObjectKind::Blob;
    std::uint64_t size = 0;
    bool in_memory = false;
    std::span<const std::uint8_t> bytes;  // in memory
    int fd = -1;                          // otherwise
  };

  DeltaResolver(const std::vector<SourcePack>& sources, std::filesystem::path scratch_dir,
                std::uint64_t scratch_bytes = kScratchBytes, std::uint64_t memory_bytes = kMemoryBytes);
  ~DeltaResolver();
  DeltaResolver(const DeltaResolver&) = delete;
  DeltaResolver& operator=(const DeltaResolver&) = delete;

  // The entry of `id` in the first source pack that lists it, as
  // `locate_entry` finds it. The answers of the last lookups are kept: an
  // object is looked up for its size and then read, and most are looked up
  // again soon after (a tree as the base of a commit's tree, then as the
  // tree of its parent; a commit as a parent, then as the next commit).
  std::optional<Link> locate(const snapvault::Oid& id);
  // The kind and size of `id`, which the first source pack listing it holds
  // as a delta; its chain is kept for the `resolve` that usually follows.
  std::expected<Probe, std::string> probe(const snapvault::Oid& id);
  // The object `id` itself.
  std::expected<Resolved, std::string> resolve(const snapvault::Oid& id);
  // The first bytes of the entries read last, which lookups share.
  EntryHeads& entry_heads() { return heads_; }
  // The bytes of a small object of `kind` the source packs hold, whole or as
  // a delta, checked against `id`.
  std::expected<std::vector<std::uint8_t>, std::string> read(const snapvault::Oid& id, snapvault::ObjectKind kind);

 private:
  // What a kept level is: the kind of its chain's whole base and the number
  // of deltas down to it.
  struct LevelInfo {
    snapvault::ObjectKind kind = snapvault::ObjectKind::Blob;
    std::size_t depth = 0;
  };
  // A scratch file and the chain level whose content it holds.
  struct Scratch {
    snapvault::io::FileHandle file;
    const SourcePack* source = nullptr;  // none: holds nothing usable
    std::uint64_t start = 0;             // the level's entry in `source`
    std::uint64_t length = 0;
    std::uint64_t used = 0;  // when it was last read or written
    LevelInfo info;
  };
  // A chain level rebuilt in memory.
  struct MemoryLevel {
    const SourcePack* source = nullptr;
    std::uint64_t start = 0;
    std::vector<std::uint8_t> bytes;
    LevelInfo info;
    // The id its bytes were found to match, as the object asked for: asked
    // for again, as trees and commits are, it needs no hashing again.
    std::optional<snapvault::Oid> matched;
  };
  struct LevelKey {
    const SourcePack* source;
    std::uint64_t start;
    bool operator==(const LevelKey&) const = default;
  };
  struct LevelKeyHash {
    std::size_t operator()(const LevelKey& key) const;
  };
  using MemoryLevels = std::list<MemoryLevel>;
  // A kept level, wherever it is kept.
  struct Level {
    Scratch* file = nullptr;
    MemoryLevels::iterator memory;
    std::uint64_t length() const;
    const LevelInfo& info() const;
  };
  struct Buffers;

  // The chain of `id` from its entry down to its whole base or to the first
  // level that is kept, whichever comes first.
  std::expected<void, std::string> follow_chain(const snapvault::Oid& id);
  // What the level `chain_` ends at is: its whole base, or a kept level.
  LevelInfo chain_end();
  Scratch* holding(const Link& link);
  // The kept level of `link`; none when it is not kept.
  std::optional<Level> find_kept(const Link& link);
  // Marks a kept level the most recently used.
  void touch(const Level& level);
  // Trims `written` to its content and forgets the least recently used
  // levels while the kept ones exceed the scratch budget.
  std::expected<void, std::string> keep_within_budget(const Scratch* written);
  // The least recently used scratch file other than `keep`, emptied.
  std::expected<Scratch*, std::string> victim(const Scratch* keep);
  // Whether a level of `size` bytes is rebuilt in memory.
  bool fits_memory(std::uint64_t size) const { return size <= memory_bytes_ / 16; }
  // What keeping `level` in memory costs: its buffer and its bookkeeping.
  static std::uint64_t held_bytes(const MemoryLevel& level);
  // A memory level to rebuild into, taken out of the kept ones.
  MemoryLevels::iterator memory_to_fill();
  // Keeps the filled level `level`, forgetting the least recently used others
  // while the kept ones exceed the memory budget. The object asked for is
  // kept as the most recently used, a level on the way to it as the least:
  // the objects of a history are asked for newest first and each is most
  // often the base of the next one's delta, while the levels between a
  // whole base and the object asked for are seldom needed again.
  void keep_in_memory(MemoryLevels::iterator level, bool asked_for);
  // Rebuilds the level of `link` onto `base` (none: `link` is the whole base
  // of its chain) into memory or a scratch file, and keeps it as `out`.
  std::expected<void, std::string> rebuild(const Link& link, const Level* base, LevelInfo info, bool asked_for,
                                           Level& out);

  const std::vector<SourcePack>& sources_;
  std::filesystem::path scratch_dir_;
  std::uint64_t scratch_bytes_;
  std::uint64_t memory_bytes_;
  std::array<Scratch, kScratchFiles> scratch_;
  std::uint64_t clock_ = 0;
  BlockCache cache_;
  MemoryLevels memory_;  // kept levels, the most recently used first
  MemoryLevels spare_;   // at most one emptied level, whose buffer is reused
  std::unordered_map<LevelKey, MemoryLevels::iterator, LevelKeyHash> memory_index_;
  std::uint64_t memory_held_ = 0;  // what the kept levels cost, by held_bytes
  std::unique_ptr<Buffers> buffers_;
  EntryHeads heads_;
  std::vector<Link> chain_;  // of `chain_id_`
  snapvault::Oid chain_id_;
  // Lookup answers by the first bits of their ids.
  struct Located {
    snapvault::Oid id;
    bool filled = false;
    std::optional<Link> link;
  };
  static constexpr std::size_t kLocated = 1024;
  std::unique_ptr<Located[]> located_;
};

}  // namespace codebase_snapshot_history
