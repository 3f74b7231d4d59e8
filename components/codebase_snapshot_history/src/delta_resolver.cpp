/*
 * Rebuilds git objects stored as deltas in source packs and checks the result against its SHA-1
 * id. follow_chain walks from the wanted entry down to a whole object or a level kept from
 * earlier; resolve then applies the deltas back up, putting each rebuilt level in memory or in a
 * scratch file by its size. Kept levels let later requests with a shared base start partway, and
 * both stores drop old levels to stay near a byte budget. probe learns kind and size without
 * rebuilding. Calls share buffers and caches, so they must not overlap, and what resolve returns
 * points into a level that a later call may replace.
 */
#include "codebase_snapshot_history/delta_resolver.hpp"

#include <openssl/evp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "base/exit_gate.hpp"
#include "snapvault/objects/pack_entry.hpp"

namespace codebase_snapshot_history {

using snapvault::pack::PackEntryHeader;

using Link = DeltaResolver::Link;
using BlockCache = DeltaResolver::BlockCache;
constexpr std::size_t kBlockSize = DeltaResolver::kBlockSize;
constexpr std::size_t kCachedBlocks = DeltaResolver::kCachedBlocks;

namespace {

constexpr std::size_t kPiece = 65536;
// Marks an empty cache slot; a block number, being an offset divided by the block size, does not
// get this high.
constexpr std::uint64_t kNoBlock = ~std::uint64_t{0};
using Bytes = std::span<const std::uint8_t>;
using Step = std::expected<void, std::string>;

std::unexpected<std::string> fail(std::string why) { return std::unexpected(std::move(why)); }

// Where a level being rebuilt goes: a memory level's buffer, or a scratch
// file written sequentially through one buffer.
class LevelOut {
 public:
  explicit LevelOut(std::span<std::uint8_t> buffer) : buffer_(buffer) {}

  // `size` is at most a memory level's size: reserving it is bounded.
  void to_memory(std::vector<std::uint8_t>& bytes, std::uint64_t size) {
    // A buffer kept from a much larger level would count its whole capacity
    // against the memory budget.
    if (bytes.capacity() > 2 * size + 4096) std::vector<std::uint8_t>().swap(bytes);
    // clear() keeps the capacity. For a size of 1000, a buffer of up to 6096 bytes is reused as it
    // is, while a larger one has just been freed.
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(size));
    memory_ = &bytes;
  }
  void to_file(int fd) { fd_ = fd; }
  bool chosen() const { return memory_ != nullptr || fd_ >= 0; }

  Step write(Bytes bytes) {
    if (memory_ != nullptr) {
      memory_->insert(memory_->end(), bytes.begin(), bytes.end());
      return {};
    }
    // A piece may cross the buffer's end: with 65000 of 65536 bytes used, a write of 1000 puts in
    // 536, flushes, and starts the next round with 464.
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), buffer_.size() - used_);
      std::copy_n(bytes.begin(), take, buffer_.begin() + static_cast<std::ptrdiff_t>(used_));
      used_ += take;
      bytes = bytes.subspan(take);
      if (used_ == buffer_.size())
        if (auto flushed = flush(); !flushed) return flushed;
    }
    return {};
  }
  // Writes from offset 0 onwards, over whatever an earlier level left in a reused file;
  // keep_within_budget cuts the old tail. The last, partly filled buffer reaches the file only if
  // the caller flushes at the end, as rebuild does.
  Step flush() {
    if (used_ == 0) return {};
    if (auto wrote = snapvault::io::pwrite_all(fd_, std::span(buffer_.data(), used_), length_); !wrote)
      return fail("scratch file write failed: " + wrote.error().message());
    length_ += used_;
    used_ = 0;
    return {};
  }
  // For a file this includes bytes still in the buffer, so it may run ahead of what is on disk
  // until flush().
  std::uint64_t length() const { return memory_ != nullptr ? memory_->size() : length_ + used_; }

 private:
  std::span<std::uint8_t> buffer_;
  std::vector<std::uint8_t>* memory_ = nullptr;
  int fd_ = -1;
  std::size_t used_ = 0;
  std::uint64_t length_ = 0;
};

// The zlib stream and the buffers every rebuild shares: allocating them per
// entry cost more than inflating a small one.
struct Inflater {
  z_stream z{};
  bool ready = false;
  std::unique_ptr<std::uint8_t[]> in = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);
  std::unique_ptr<std::uint8_t[]> out = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);

  Inflater() = default;
  // zlib's internal state points back at its z_stream, so a copied or moved stream would be
  // unusable.
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready) inflateEnd(&z);
  }
  Step reset() {
    if (ready) {
      // A stream stopped early (a probe wants a delta's first bytes only)
      // leaves input that is not the next entry's.
      z.next_in = nullptr;
      z.avail_in = 0;
      return inflateReset(&z) == Z_OK ? Step{} : fail("inflate reset failed");
    }
    // Null allocator fields, which zeroing provides, make zlib use its default allocator. Later
    // resets keep the memory inflateInit set up.
    z = z_stream{};
    if (inflateInit(&z) != Z_OK) return fail("inflate init failed");
    ready = true;
    return {};
  }
};

// Inflates the zlib stream of one entry piece by piece into `emit`; the
// stream must end inside the entry and inflate to the header's size. The
// entry's first bytes come from `heads`, which most often read them already.
Step inflate_entry(Inflater& inflater, EntryHeads& heads, const Link& link, const std::function<Step(Bytes)>& emit) {
  if (auto reset = inflater.reset(); !reset) return reset;
  auto head = heads.head(*link.source, link.start, link.end);
  if (!head) return fail("source pack read failed: " + head.error().message());
  z_stream& z = inflater.z;
  const std::span<std::uint8_t> in(inflater.in.get(), kPiece), out(inflater.out.get(), kPiece);
  // Positions are pack offsets, while `head` counts from the entry's start. With start 1000, data
  // at 1002 and a head of 64 bytes, the first input is head bytes 2 to 63, and reading goes on at
  // 1064.
  std::uint64_t position = link.header.data_start();
  const std::uint64_t head_end = link.start + head->size();
  std::uint64_t produced = 0;
  for (;;) {
    // Input is refilled only once zlib has used up the last piece, since next_in is overwritten
    // here.
    if (z.avail_in == 0 && position < head_end) {
      const Bytes rest = head->subspan(static_cast<std::size_t>(position - link.start));
      // zlib declares next_in without const by default but does not write through it.
      z.next_in = const_cast<Bytef*>(rest.data());
      z.avail_in = static_cast<uInt>(rest.size());
      position = head_end;
    } else if (z.avail_in == 0 && position < link.end) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, link.end - position));
      if (auto read = link.source->read(position, std::span(in.data(), length)); !read)
        return fail("source pack read failed: " + read.error().message());
      position += length;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(length);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t got = out.size() - z.avail_out;
    // `produced` never passes the recorded size, so the subtraction cannot wrap. Checking before
    // emit means the consumer is not handed a byte beyond that size.
    if (got > link.header.size - produced) return fail("entry inflates past its recorded size");
    produced += got;
    if (got != 0)
      if (auto emitted = emit(Bytes(out.data(), got)); !emitted) return emitted;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR only says that this call made no progress. It is final once the entry has no
    // input left to offer.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && position >= link.end) return fail("entry data is truncated");
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail("entry data is not a zlib stream");
  }
  if (produced != link.header.size) return fail("entry inflates short of its recorded size");
  return {};
}

// The base a delta applies to: a memory level's bytes, or a scratch file.
struct BaseView {
  const std::uint8_t* memory = nullptr;  // none: in `fd`
  int fd = -1;
  std::uint64_t length = 0;
};

// Applies a delta fed in pieces to a base, writing the result to `out`, once
// `open` has chosen where from the declared result size. A base in a file is
// read through the resolver's block cache: a delta copies from all over its
// base, mostly close to where it copied last.
class DeltaApplier {
 public:
  using Open = std::function<Step(std::uint64_t result_size)>;

  DeltaApplier(BaseView base, BlockCache& cache, LevelOut& out, Open open)
      : base_(base), base_fd_(base.fd), base_length_(base.length), cache_(cache), out_(out), open_(std::move(open)) {
    // The cache outlives the applier and its slots record block numbers, not which base they came
    // from. Without this reset, blocks of the previous base would be taken for this one's.
    if (base_.memory == nullptr) cache_.held.assign(cache_.held.size(), kNoBlock);  // a new base
    whole_ = base_length_ <= kBlockSize * kCachedBlocks;
  }

  // Pieces end wherever the inflater's output buffer did, so an instruction can be split between
  // two calls; the state and partial arguments carry over in members. Literal runs are passed on
  // in bulk, other bytes go one at a time through take_byte.
  Step feed(Bytes bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      if (state_ == State::Literal) {
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(literal_left_, bytes.size() - at));
        if (auto wrote = out_.write(bytes.subspan(at, take)); !wrote) return wrote;
        at += take;
        produced_ += take;
        literal_left_ -= take;
        // Leaving Literal with its last byte, not at the next one, lets finish() accept a delta
        // that ends in a literal.
        if (literal_left_ == 0) state_ = State::Op;
        continue;
      }
      if (auto taken = take_byte(bytes[at++]); !taken) return taken;
    }
    return {};
  }

  Step finish() const {
    // Also catches a delta that stopped within its two sizes, an empty one included.
    if (state_ != State::Op) return fail("delta ends inside an instruction");
    if (produced_ != result_size_) return fail(fmt::format("delta produced {} bytes, declared {}", produced_, result_size_));
    return {};
  }

 private:
  // The two sizes come first, once each; after them Op alternates with CopyArgs or Literal until
  // the delta ends.
  enum class State { BaseSize, ResultSize, Op, CopyArgs, Literal };

  // One varint byte of a size; true once the size is complete.
  std::expected<bool, std::string> size_byte(std::uint8_t byte, std::uint64_t& value) {
    // Seven bits a byte, lowest first: 0x90 0x03 gives 16 + (3 << 7) = 400.
    const std::uint64_t part = byte & 0x7f;
    // Shifts grow in steps of 7, so the tenth byte arrives at shift 63 with room for one bit: a
    // part of 1 fits, 2 overflows. An eleventh byte is refused outright, which also avoids an
    // undefined shift.
    if (shift_ > 63 || (shift_ > 57 && (part >> (64 - shift_)) != 0)) return fail("delta size overflows");
    value |= part << shift_;
    shift_ += 7;
    if (byte & 0x80) return false;
    // Both sizes share the counter, so it must be back at zero for the second.
    shift_ = 0;
    return true;
  }

  Step take_byte(std::uint8_t byte) {
    switch (state_) {
      case State::BaseSize: {
        auto done = size_byte(byte, base_size_);
        if (!done) return std::unexpected(done.error());
        if (!*done) return {};
        // Comparing the declared base size stops a mismatched base before anything is written.
        if (base_size_ != base_length_)
          return fail(fmt::format("delta expects a base of {} bytes, base has {}", base_size_, base_length_));
        state_ = State::ResultSize;
        return {};
      }
      case State::ResultSize: {
        auto done = size_byte(byte, result_size_);
        if (!done) return std::unexpected(done.error());
        if (!*done) return {};
        state_ = State::Op;
        // Runs before the first output byte, as `out_` has no destination until now. A result of
        // size zero gets one too.
        return open_(result_size_);
      }
      case State::Op:
        // The high bit marks a copy, and each of the low seven bits says whether one argument byte
        // follows. 0x91 has two of them set, so two bytes are collected; 0x80 has none and is
        // copied at once.
        if (byte & 0x80) {
          op_ = byte;
          args_needed_ = static_cast<unsigned>(std::popcount(static_cast<unsigned>(byte & 0x7f)));
          args_have_ = 0;
          state_ = State::CopyArgs;
          return args_needed_ == 0 ? copy() : Step{};
        }
        if (byte == 0) return fail("delta uses the reserved instruction 0");
        // Checked for the whole run of 1 to 127 bytes before any is taken, which keeps produced_
        // within result_size_ and the subtraction from wrapping.
        if (byte > result_size_ - produced_) return fail("delta result exceeds its declared size");
        literal_left_ = byte;
        state_ = State::Literal;
        return {};
      case State::CopyArgs:
        // At most seven flag bits can be set, which is the size of args_.
        args_[args_have_++] = byte;
        return args_have_ == args_needed_ ? copy() : Step{};
      case State::Literal: break;
    }
    return fail("delta state");
  }

  // The copy instruction whose arguments are complete.
  Step copy() {
    std::uint64_t offset = 0, size = 0;
    unsigned next = 0;
    // Absent bytes count as zero and present ones are taken in order. For 0x91 with arguments 0x20
    // 0x08, the first is offset byte 0 and the second size byte 0: 8 bytes from offset 32.
    for (int i = 0; i < 4; ++i)
      if (op_ & (1 << i)) offset |= std::uint64_t{args_[next++]} << (8 * i);
    for (int i = 0; i < 3; ++i)
      if (op_ & (0x10 << i)) size |= std::uint64_t{args_[next++]} << (8 * i);
    // In git's delta format a copy size of zero stands for 65536.
    if (size == 0) size = 0x10000;
    state_ = State::Op;
    // Testing the offset first keeps the subtraction from wrapping. base_block relies on this
    // range check and makes none itself.
    if (offset > base_length_ || size > base_length_ - offset)
      return fail(fmt::format("delta copies {}..{} from a base of {} bytes", offset, offset + size, base_length_));
    if (size > result_size_ - produced_) return fail("delta result exceeds its declared size");
    if (base_.memory != nullptr) {
      produced_ += size;
      return out_.write(Bytes(base_.memory + offset, static_cast<std::size_t>(size)));
    }
    // Cuts the copy at block borders: 10 bytes from offset kBlockSize - 4 take 4 bytes of block 0,
    // then 6 of block 1.
    while (size > 0) {
      auto block = base_block(offset / kBlockSize);
      if (!block) return std::unexpected(block.error());
      const auto skip = static_cast<std::size_t>(offset % kBlockSize);
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(block->size() - skip, size));
      if (auto wrote = out_.write(block->subspan(skip, take)); !wrote) return wrote;
      offset += take;
      size -= take;
      produced_ += take;
    }
    return {};
  }

  // Block `number` of the base (kBlockSize bytes, the last one shorter). A
  // base that fits the cache is read whole at its first copy.
  std::expected<Bytes, std::string> base_block(std::uint64_t number) {
    // A block has a single possible slot, so blocks kCachedBlocks apart evict each other. The span
    // returned is good only until the next call, hence copy() writes it out at once.
    const auto slot = static_cast<std::size_t>(number % kCachedBlocks);
    const std::uint64_t start = number * kBlockSize;
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockSize, base_length_ - start));
    if (cache_.held[slot] != number) {
      const std::span<std::uint8_t> into =
          whole_ ? std::span(cache_.bytes.get(), static_cast<std::size_t>(base_length_))
                 : std::span(cache_.bytes.get() + slot * kBlockSize, length);
      if (auto read = read_exact_at(base_fd_, whole_ ? 0 : start, into); !read)
        return fail("scratch file read failed: " + read.error().message());
      if (whole_) {
        // One read filled every block, so all slots are marked. Those past the end of a short base
        // are marked too, but a range checked by copy() does not reach them.
        for (std::size_t block = 0; block < cache_.held.size(); ++block) cache_.held[block] = block;
      } else {
        cache_.held[slot] = number;
      }
    }
    return Bytes(cache_.bytes.get() + slot * kBlockSize, length);
  }

  BaseView base_;
  int base_fd_;
  std::uint64_t base_length_;
  BlockCache& cache_;
  LevelOut& out_;
  Open open_;
  State state_ = State::BaseSize;
  unsigned shift_ = 0;
  std::uint64_t base_size_ = 0;
  std::uint64_t result_size_ = 0;
  std::uint64_t produced_ = 0;
  std::uint64_t literal_left_ = 0;
  std::uint8_t op_ = 0;
  std::array<std::uint8_t, 7> args_{};
  unsigned args_needed_ = 0;
  unsigned args_have_ = 0;
  bool whole_ = false;  // the base fits the cache: block n sits in slot n
};

// Whether `size` bytes of a `kind` object, read by `read_at`, hash to `id`. A
// plain SHA-1 suffices: this guards reading and rebuilding against damage and
// against their own faults, as the CRC32 guards a raw copy; it is no verdict
// on the repository's objects.
// A digest context and the SHA-1 implementation, fetched once: fetching it
// anew for each object cost as much as hashing a small one.
struct Sha1Context {
  std::unique_ptr<EVP_MD_CTX, base::FreeUnderExitGate<&EVP_MD_CTX_free>> context;
  std::unique_ptr<EVP_MD, base::FreeUnderExitGate<&EVP_MD_free>> sha1;
};

// `pieces(update)` hands every piece of the object to `update` in order and
// is false when a read failed.
template <typename Pieces>
bool matches_id(Sha1Context& hash, const snapvault::Oid& id, snapvault::ObjectKind kind, std::uint64_t size,
                Pieces pieces) {
  auto& sha = hash.context;
  {
    // The pass covers the OpenSSL calls in this scope and is gone before `pieces` runs, so its
    // file reads happen without one held.
    base::ExitGate::Pass pass;
    if (!sha) sha.reset(EVP_MD_CTX_new());
    if (!hash.sha1) hash.sha1.reset(EVP_MD_fetch(nullptr, "SHA1", nullptr));
    if (!sha || !hash.sha1 || EVP_DigestInit_ex(sha.get(), hash.sha1.get(), nullptr) != 1) return false;
    // A git id covers kind and size ahead of the content, so right bytes under a wrong kind do not
    // match.
    const std::string header = snapvault::pack::object_header(kind, size);
    EVP_DigestUpdate(sha.get(), header.data(), header.size());
  }
  const bool read = pieces([&](Bytes piece) {
    base::ExitGate::Pass pass;
    EVP_DigestUpdate(sha.get(), piece.data(), piece.size());
  });
  if (!read) return false;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_length = 0;
  base::ExitGate::Pass pass;
  return EVP_DigestFinal_ex(sha.get(), digest.data(), &digest_length) == 1 && digest_length == id.bytes.size() &&
         std::equal(id.bytes.begin(), id.bytes.end(), digest.begin());
}

}  // namespace

// Kept for the resolver's lifetime. file_out collects a level bound for a scratch file while the
// inflater's own buffers are busy; piece reads such a file back for hashing.
struct DeltaResolver::Buffers {
  Inflater inflater;
  std::unique_ptr<std::uint8_t[]> file_out = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);
  std::unique_ptr<std::uint8_t[]> piece = std::make_unique_for_overwrite<std::uint8_t[]>(kPiece);
  Sha1Context sha;
};

std::size_t DeltaResolver::LevelKeyHash::operator()(const LevelKey& key) const {
  // The multiplication spreads nearby pack offsets over the whole word before they are mixed with
  // the source.
  return std::hash<const void*>()(key.source) ^ std::hash<std::uint64_t>()(key.start * 0x9e3779b97f4a7c15ULL);
}

// A null `file` means the level lives in memory and the iterator is valid; otherwise only `file`
// may be used.
std::uint64_t DeltaResolver::Level::length() const { return file ? file->length : memory->bytes.size(); }
const DeltaResolver::LevelInfo& DeltaResolver::Level::info() const { return file ? file->info : memory->info; }

DeltaResolver::DeltaResolver(const std::vector<SourcePack>& sources, std::filesystem::path scratch_dir,
                             std::uint64_t scratch_bytes, std::uint64_t memory_bytes)
    : sources_(sources),
      scratch_dir_(std::move(scratch_dir)),
      scratch_bytes_(scratch_bytes),
      memory_bytes_(memory_bytes),
      buffers_(std::make_unique<Buffers>()),
      located_(std::make_unique<Located[]>(kLocated)) {}

DeltaResolver::~DeltaResolver() = default;

std::optional<DeltaResolver::Link> DeltaResolver::locate(const snapvault::Oid& id) {
  // A table indexed by the id's first two bytes: 0x12 0x34 gives 4660 modulo kLocated. An id that
  // lands on a taken slot replaces it.
  Located& kept = located_[(std::size_t{id.bytes[0]} << 8 | id.bytes[1]) % kLocated];
  if (!kept.filled || kept.id != id) {
    // A failed lookup is kept as well, as an empty link, so the packs are not searched again for
    // that id while it holds the slot.
    kept.link = locate_entry(sources_, id, heads_);
    kept.id = id;
    kept.filled = true;
  }
  return kept.link;
}

std::expected<void, std::string> DeltaResolver::follow_chain(const snapvault::Oid& id) {
  // A chain kept from the probe still serves unless the level it ends at
  // was forgotten since.
  if (chain_id_ == id && !chain_.empty() && (!chain_.back().header.is_delta() || find_kept(chain_.back()))) return {};
  // Cleared before anything can fail, so the shortcut above cannot accept a chain left from
  // another id.
  chain_.clear();
  chain_id_ = {};
  auto first = locate(id);
  if (!first) return fail("no usable source pack entry");
  if (!first->header.is_delta()) return fail("not a delta");
  std::vector<Link> chain{std::move(*first)};
  // Depth already below the kept level, or 0 if the chain ends in a whole object. Four entries
  // ending at a kept level of depth 10 count as 3 + 10 = 13.
  std::size_t kept_depth = 0;
  while (chain.back().header.is_delta()) {
    // Tested from the first entry on: if the wanted object is itself kept, the chain has one entry
    // and resolve has nothing to rebuild.
    if (auto kept = find_kept(chain.back())) {
      kept_depth = kept->info().depth;
      break;
    }
    // Offset deltas lead strictly backwards, but reference deltas could form a loop; this bound
    // ends the walk.
    if (chain.size() > kMaxDeltaDepth) return fail("delta chain too deep");
    const Link& link = chain.back();
    std::optional<Link> base;
    if (link.header.kind == PackEntryHeader::Kind::OffsetDelta) {
      const std::uint64_t distance = link.header.base_distance;
      // A delta at 5000 with distance 1200 has its base at 3800. Distance 0 would name the delta
      // itself, and one above 5000 would wrap below the pack's start.
      if (distance == 0 || distance > link.start) return fail("offset delta base outside its pack");
      const std::uint64_t start = link.start - distance;
      const auto end = link.source->entry_end(start);
      if (!end) return fail("offset delta base is not an entry");
      auto header = heads_.header(*link.source, start, *end);
      if (!header) return fail("offset delta base header does not parse");
      base = Link{link.source, 0, start, *end, *header};
    } else {
      base = locate_entry(sources_, link.header.base_id, heads_);
      if (!base) return fail("reference delta base outside the source packs");
    }
    // This may reallocate and leave `link` dangling, so each turn takes it anew from the back.
    chain.push_back(std::move(*base));
  }
  // As deep as following it whole would find it.
  if (chain.size() - 1 + kept_depth > kMaxDeltaDepth) return fail("delta chain too deep");
  if (!chain.back().header.is_delta() && !chain.back().header.object_kind()) return fail("delta chain ends in no object");
  // Published only after all checks, with the wanted entry first and the base last.
  chain_ = std::move(chain);
  chain_id_ = id;
  return {};
}

DeltaResolver::LevelInfo DeltaResolver::chain_end() {
  // Needs a chain from a successful follow_chain whose end has not been dropped since: the kept
  // level is dereferenced unchecked.
  const Link& end = chain_.back();
  if (!end.header.is_delta()) return LevelInfo{*end.header.object_kind(), 0};
  return find_kept(end)->info();
}

std::expected<DeltaResolver::Probe, std::string> DeltaResolver::probe(const snapvault::Oid& id) {
  if (auto followed = follow_chain(id); !followed) return std::unexpected(followed.error());
  // The result size is the delta's second varint, within its first bytes.
  std::array<std::uint8_t, 20> head{};
  // The buffer of 20 bytes holds two varints of the longest accepted form, ten bytes each.
  std::size_t have = 0;
  auto inflated = inflate_entry(buffers_->inflater, heads_, chain_.front(), [&](Bytes bytes) -> Step {
    const std::size_t take = std::min(bytes.size(), head.size() - have);
    std::copy_n(bytes.begin(), take, head.begin() + static_cast<std::ptrdiff_t>(have));
    have += take;
    // This failure is only the way to stop inflating early. The check below therefore counts an
    // error only if no byte arrived, and a real one after some bytes shows when the sizes fail to
    // parse.
    if (have == head.size() || have == chain_.front().header.size) return fail("enough");
    return {};
  });
  if (!inflated && have == 0) return std::unexpected(inflated.error());
  std::uint64_t sizes[2] = {0, 0};
  std::size_t at = 0;
  for (std::uint64_t& size : sizes) {
    for (unsigned shift = 0;; shift += 7) {
      if (at == have || shift > 63) return fail("delta header does not parse");
      const std::uint8_t byte = head[at++];
      size |= std::uint64_t{byte & 0x7fu} << shift;
      if ((byte & 0x80) == 0) break;
    }
  }
  // A delta has the kind of the object its chain ends in; sizes[0], the base size, was parsed only
  // to get past it.
  return Probe{chain_end().kind, sizes[1]};
}

DeltaResolver::Scratch* DeltaResolver::holding(const Link& link) {
  // A scratch slot with a null source holds nothing usable and matches no link.
  for (Scratch& scratch : scratch_)
    if (scratch.source == link.source && scratch.start == link.start) return &scratch;
  return nullptr;
}

std::optional<DeltaResolver::Level> DeltaResolver::find_kept(const Link& link) {
  if (const auto found = memory_index_.find(LevelKey{link.source, link.start}); found != memory_index_.end())
    return Level{nullptr, found->second};
  if (Scratch* scratch = holding(link)) return Level{scratch, {}};
  return std::nullopt;
}

void DeltaResolver::touch(const Level& level) {
  if (level.file) {
    level.file->used = ++clock_;
  } else {
    // splice relinks the node without invalidating iterators, so those in memory_index_ stay good.
    // List order is the recency order here, where files use the clock.
    memory_.splice(memory_.begin(), memory_, level.memory);
  }
}

// `keep` is the file being read as the base, which must not be overwritten. Some other slot has to
// exist besides it, as `oldest` is used without a null check.
std::expected<DeltaResolver::Scratch*, std::string> DeltaResolver::victim(const Scratch* keep) {
  Scratch* oldest = nullptr;
  for (Scratch& scratch : scratch_)
    if (&scratch != keep && (!oldest || scratch.used < oldest->used)) oldest = &scratch;
  if (!oldest->file) {
    auto created = snapvault::io::create_temp_file(scratch_dir_);
    if (!created) return fail("scratch file: " + created.error().message());
    std::error_code ignored;
    std::filesystem::remove(created->path, ignored);  // lives on through its descriptor
    oldest->file = std::move(created->file);
  }
  // Also keeps a half-written file from being found if the rebuild fails; rebuild sets the source
  // again once the content is complete.
  oldest->source = nullptr;  // its content is about to be replaced
  return oldest;
}

// Drops the least recently used files until the rest fit, sparing the one just written even if it
// alone exceeds the budget. With a budget of 100, 60 written and older files of 30 and 40, the
// total is 130; dropping the 30, if older, leaves exactly 100, which fits.
std::expected<void, std::string> DeltaResolver::keep_within_budget(const Scratch* written) {
  // The file just written ends where its content ends.
  if (::ftruncate(written->file.fd(), static_cast<off_t>(written->length)) != 0)
    return fail("scratch file truncate failed");
  for (;;) {
    std::uint64_t total = 0;
    Scratch* oldest = nullptr;
    for (Scratch& scratch : scratch_) {
      if (!scratch.source) continue;
      total += scratch.length;
      if (&scratch != written && (!oldest || scratch.used < oldest->used)) oldest = &scratch;
    }
    if (total <= scratch_bytes_ || !oldest) return {};
    if (::ftruncate(oldest->file.fd(), 0) != 0) return fail("scratch file truncate failed");
    oldest->source = nullptr;
    // The descriptor stays open, so victim() can reuse the emptied file.
    oldest->length = 0;
  }
}

// The level stays in spare_ while it is filled and moves only in keep_in_memory, so a failed
// rebuild has nothing to undo in the index. `matched` is reset because it vouches for the old
// bytes.
DeltaResolver::MemoryLevels::iterator DeltaResolver::memory_to_fill() {
  if (spare_.empty()) spare_.emplace_back();
  spare_.front().source = nullptr;
  spare_.front().matched.reset();
  return spare_.begin();
}

std::uint64_t DeltaResolver::held_bytes(const MemoryLevel& level) {
  // The list node and the index entry with the allocator's headers: levels
  // of a few bytes each, which a pack of tiny objects makes by the million,
  // would otherwise cost nearly nothing against the budget.
  constexpr std::uint64_t kKeepingCost = sizeof(MemoryLevel) + 128;
  // Capacity, not size, is what the buffer really occupies.
  return level.bytes.capacity() + kKeepingCost;
}

// The requested object goes to the front and intermediate levels to the back, where they are
// evicted first. Source and start must be set before the call, since they form the index key. The
// base just applied may be evicted here, as rebuild is done with it.
void DeltaResolver::keep_in_memory(MemoryLevels::iterator level, bool asked_for) {
  memory_.splice(asked_for ? memory_.begin() : memory_.end(), spare_, level);
  memory_index_[LevelKey{level->source, level->start}] = level;
  memory_held_ += held_bytes(*level);
  // The new level is spared even if it alone exceeds the budget, because the caller goes on to use
  // it.
  while (memory_held_ > memory_bytes_ && memory_.size() > 1) {
    auto oldest = std::prev(memory_.end());
    // An intermediate level was just put last, so step to the one before; the size test guarantees
    // there is one.
    if (oldest == level) --oldest;
    memory_index_.erase(LevelKey{oldest->source, oldest->start});
    memory_held_ -= held_bytes(*oldest);
    // One evicted node is kept with its buffer for the next rebuild and no longer counts towards
    // memory_held_.
    if (spare_.empty()) {
      spare_.splice(spare_.begin(), memory_, oldest);
    } else {
      memory_.erase(oldest);
    }
  }
}

std::expected<void, std::string> DeltaResolver::rebuild(const Link& link, const Level* base, LevelInfo info,
                                                        bool asked_for, Level& out) {
  // A null base means `link` is a whole entry to inflate; otherwise it is a delta applied to that
  // base.
  LevelOut into(std::span(buffers_->file_out.get(), kPiece));
  Scratch* file = nullptr;
  std::optional<MemoryLevels::iterator> memory;
  // Deferred in a callback because a delta's result size is known only after its second varint has
  // been inflated.
  const auto open = [&](std::uint64_t size) -> Step {
    if (fits_memory(size)) {
      memory = memory_to_fill();
      into.to_memory((*memory)->bytes, size);
      return {};
    }
    auto next = victim(base ? base->file : nullptr);
    if (!next) return std::unexpected(next.error());
    file = *next;
    into.to_file(file->file.fd());
    return {};
  };
  Step built;
  if (!base) {
    built = open(link.header.size);
    if (built) built = inflate_entry(buffers_->inflater, heads_, link, [&](Bytes bytes) { return into.write(bytes); });
  } else {
    // Allocated at the first base that lives in a file, so work held in memory does not pay for
    // it.
    if (!cache_.bytes && base->file) {
      cache_.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize * kCachedBlocks);
      cache_.held.assign(kCachedBlocks, kNoBlock);
    }
    const BaseView view = base->file ? BaseView{nullptr, base->file->file.fd(), base->file->length}
                                     : BaseView{base->memory->bytes.data(), -1, base->memory->bytes.size()};
    DeltaApplier applier(view, cache_, into, open);
    built = inflate_entry(buffers_->inflater, heads_, link, [&](Bytes bytes) { return applier.feed(bytes); });
    // finish() runs only after a clean inflate, so it cannot replace the first error with a later
    // one.
    if (built) built = applier.finish();
  }
  if (built && file) built = into.flush();
  if (!built) {
    if (memory) (*memory)->bytes.clear();  // stays the spare
    return built;
  }
  if (memory) {
    (*memory)->source = link.source;
    (*memory)->start = link.start;
    (*memory)->info = info;
    keep_in_memory(*memory, asked_for);
    out = Level{nullptr, *memory};
    return {};
  }
  // Naming the entry makes the file findable, so it waits until all bytes are written and flushed.
  file->source = link.source;
  file->start = link.start;
  file->length = into.length();
  file->used = ++clock_;
  file->info = info;
  out = Level{file, {}};
  return keep_within_budget(file);
}

std::expected<DeltaResolver::Resolved, std::string> DeltaResolver::resolve(const snapvault::Oid& id) {
  if (auto followed = follow_chain(id); !followed) return std::unexpected(followed.error());
  const std::vector<Link>& chain = chain_;
  // Taken as a copy now, because the rebuilds below may evict the level it comes from.
  const LevelInfo end = chain_end();

  // Start from the kept level the chain ends at; failing that, inflate the
  // whole base.
  std::size_t level = chain.size() - 1;
  std::optional<Level> base = find_kept(chain.back());
  if (base) {
    // Marks the base as recently used, so making room for the next levels does not drop it first.
    touch(*base);
  } else {
    Level whole;
    if (auto built = rebuild(chain.back(), nullptr, end, false, whole); !built) return std::unexpected(built.error());
    base = whole;
  }
  // Works back towards entry 0. For a chain of wanted, middle and whole, `level` starts at 2 and
  // the loop builds 1, then 0, with depths 1 and 2.
  while (level-- > 0) {
    Level next;
    const LevelInfo info{end.kind, end.depth + (chain.size() - 1 - level)};
    if (auto built = rebuild(chain[level], &*base, info, level == 0, next); !built)
      return std::unexpected(built.error());
    base = next;
  }

  const std::uint64_t size = base->length();
  const snapvault::ObjectKind kind = end.kind;
  bool matches = false;
  // A file is hashed on every request, while a memory level remembers the id it matched and skips
  // the hash next time.
  if (base->file) {
    const int fd = base->file->file.fd();
    matches = matches_id(buffers_->sha, id, kind, size, [&](const auto& update) {
      const std::span<std::uint8_t> piece(buffers_->piece.get(), kPiece);
      for (std::uint64_t at = 0; at < size;) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, size - at));
        if (!read_exact_at(fd, at, piece.first(length))) return false;
        update(Bytes(piece.data(), length));
        at += length;
      }
      return true;
    });
  } else if (base->memory->matched == id) {
    matches = true;
  } else {
    matches = matches_id(buffers_->sha, id, kind, size, [&](const auto& update) {
      update(Bytes(base->memory->bytes));
      return true;
    });
    if (matches) base->memory->matched = id;
  }
  if (!matches) return fail("resolved object does not match its id");
  // The descriptor, like the bytes below, still belongs to the resolver: the caller must finish
  // with it before another call reuses the level.
  if (base->file) return Resolved{kind, size, false, {}, base->file->file.fd()};
  return Resolved{kind, size, true, Bytes(base->memory->bytes), -1};
}

// Unlike resolve, this returns bytes the caller owns, and it also serves entries that are not
// deltas.
std::expected<std::vector<std::uint8_t>, std::string> DeltaResolver::read(const snapvault::Oid& id,
                                                                         snapvault::ObjectKind kind) {
  auto link = locate(id);
  if (!link) return fail("no usable source pack entry");
  std::vector<std::uint8_t> bytes;
  if (link->header.is_delta()) {
    auto resolved = resolve(id);
    if (!resolved) return std::unexpected(resolved.error());
    if (resolved->kind != kind) return fail("stored as another kind");
    if (resolved->in_memory) return std::vector<std::uint8_t>(resolved->bytes.begin(), resolved->bytes.end());
    // This size is the length of a level already rebuilt and hashed, not just a recorded number,
    // so allocating it in one go is fine.
    bytes.resize(static_cast<std::size_t>(resolved->size));
    if (!read_exact_at(resolved->fd, 0, bytes)) return fail("scratch file read failed");
    return bytes;
  }
  if (link->header.object_kind() != kind) return fail("stored as another kind");
  // The recorded size is outside input: grow with what inflates, not by it.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(link->header.size, kPiece)));
  if (auto inflated = inflate_entry(buffers_->inflater, heads_, *link, [&](Bytes piece) -> Step {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return {};
      });
      !inflated)
    return std::unexpected(inflated.error());
  const bool matches = matches_id(buffers_->sha, id, kind, bytes.size(), [&](const auto& update) {
    update(Bytes(bytes));
    return true;
  });
  if (!matches) return fail("stored object does not match its id");
  return bytes;
}

}  // namespace codebase_snapshot_history
