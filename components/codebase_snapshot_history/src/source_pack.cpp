/*
 * Opens pack files next to their indexes and answers, for an object id, which pack holds it, where
 * its entry starts and ends, and what its header says. SourcePack::open boils the mapped index
 * down to small lookup tables and keeps both descriptors, so later lookups read single ids from
 * disk. locate_entry joins the steps: find gives the index position, entry_end turns the start
 * into a range, and EntryHeads reads the header through a block cache. The cache and SourceEntry
 * hold pointers to SourcePack objects, so the vector of packs must stay unchanged while either is
 * in use.
 */
#include "codebase_snapshot_history/source_pack.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "base/log.hpp"
#include "snapvault/io/mapped_file.hpp"
#include "snapvault/objects/pack_index.hpp"

namespace codebase_snapshot_history {
namespace {

constexpr std::string_view kSourceTarget = "codebase_snapshot_history::pack::source";
constexpr std::uint64_t kTrailerSize = 20;

// Entries read in the passes over the mapped index between two lettings go
// of its pages, so that opening a large index never holds all of it.
constexpr std::uint32_t kIndexPassBlock = 8192;

// The index layouts: version 2 has an 8-byte header and the fan-out, then
// the ids, then the CRC32s; version 1 has the fan-out, then per entry a
// 4-byte offset and the id.
constexpr std::uint64_t kFanoutBytes = 256 * 4;
constexpr std::uint64_t kV2Ids = 8 + kFanoutBytes;
constexpr std::uint64_t kV1Entries = kFanoutBytes;

}  // namespace

// Goes over the index twice. The first pass collects key bytes, first-byte counts and offsets in
// index order; sorting the offsets then loses their link to index positions, and the second pass
// wins it back by searching for the rank of each offset. The mapping ends with this call, while
// the descriptor lives on in the pack. The error text names the file that was being opened.
std::expected<SourcePack, std::string_view> SourcePack::open(const std::filesystem::path& idx_path) {
  SourcePack pack;
  auto index_file = snapvault::io::open_for_reading(idx_path);
  if (!index_file) return std::unexpected("open .idx");
  // Mapped from the descriptor kept for later reads: both are the same file.
  const auto mapped = snapvault::io::MappedFile::map(index_file->fd());
  if (!mapped) return std::unexpected("open .idx");
  auto index = snapvault::pack::PackIndex::parse(mapped->bytes());
  if (!index) return std::unexpected("open .idx");
  pack.index_ = std::move(*index_file);
  pack.version_ = index->version();
  pack.count_ = index->count();
  pack.path_ = idx_path;
  pack.path_.replace_extension("pack");
  auto data = snapvault::io::open_for_reading(pack.path_);
  if (!data) return std::unexpected("open .pack");
  pack.data_ = std::move(*data);
  struct stat st{};
  // The size comes from the open descriptor, not from the path, so it belongs to the file that
  // later reads use.
  if (::fstat(pack.data_.fd(), &st) != 0) return std::unexpected("open .pack");
  pack.size_ = static_cast<std::uint64_t>(st.st_size);
  // Every entry must start after the 12-byte header and end before the trailer.
  if (pack.size_ < 12 + kTrailerSize) return std::unexpected("open .pack");

  const std::uint32_t count = pack.count_;
  pack.keys_.resize(count);
  // Entry starts, sorted below: 32 bits each unless the pack is that large.
  const bool wide = pack.size_ > UINT32_MAX;
  // Full offsets wait here until they are sorted. Sorting the low halves alone would mix entries
  // from different 4 GiB ranges.
  std::vector<std::uint64_t> wide_starts(wide ? count : 0);
  pack.starts_low_.resize(count);
  std::array<std::uint32_t, 256> first_bytes{};
  for (std::uint32_t i = 0; i < count; ++i) {
    const snapvault::Oid id = index->id(i);
    ++first_bytes[id.bytes[0]];
    // Bytes 1 and 2 in big-endian order, so that keys compare as the ids do within one first byte.
    // An id beginning ab cd ef is counted in first_bytes[0xab] and stores the key 0xcdef.
    pack.keys_[i] = static_cast<std::uint16_t>(id.bytes[1] << 8 | id.bytes[2]);
    const std::uint64_t offset = index->offset(i);
    // One offset out of range rejects the whole pack, so entry_end and the header reads can rely
    // on starts inside the data. The size check above keeps the subtraction from wrapping.
    if (offset < 12 || offset >= pack.size_ - kTrailerSize) return std::unexpected("open .pack");
    if (wide) {
      wide_starts[i] = offset;
    } else {
      pack.starts_low_[i] = static_cast<std::uint32_t>(offset);
    }
    if ((i + 1) % kIndexPassBlock == 0) mapped->release_pages();
  }
  // Running totals: with three ids starting 00 and two starting 01, fanout_[1] is 3 and fanout_[2]
  // is 5, so first byte 01 covers positions 3 and 4.
  for (std::size_t b = 0; b < 256; ++b) pack.fanout_[b + 1] = pack.fanout_[b] + first_bytes[b];
  if (wide) {
    std::ranges::sort(wide_starts);
    for (std::uint32_t rank = 0; rank < count; ++rank) {
      const auto high = static_cast<std::uint32_t>(wide_starts[rank] >> 32);
      // A step is stored where the upper half changes, with 0 as the value before the first step.
      // Starts 12 and 0x100000010 give the low halves 12 and 16 and the single step (1, 1). If no
      // start reaches 4 GiB the list stays empty, which first_at_or_after takes to mean that the
      // low halves are whole offsets.
      if (high != (pack.high_steps_.empty() ? 0 : pack.high_steps_.back().second))
        pack.high_steps_.emplace_back(rank, high);
      pack.starts_low_[rank] = static_cast<std::uint32_t>(wide_starts[rank]);
    }
  } else {
    std::ranges::sort(pack.starts_low_);
  }
  pack.ranks_.resize(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Positions with the same offset share the rank of the first of them.
    pack.ranks_[i] = static_cast<std::uint32_t>(pack.first_at_or_after(index->offset(i)));
    if ((i + 1) % kIndexPassBlock == 0) mapped->release_pages();
  }
  return pack;
}

// Byte position of an id in the index file. Position 2 is at 1032 + 40 = 1072 in version 2 and at
// 1024 + 48 + 4 = 1076 in version 1, where the 4 steps over the entry's offset.
std::uint64_t SourcePack::id_at(std::uint32_t position) const {
  return version_ == 2 ? kV2Ids + std::uint64_t{20} * position : kV1Entries + std::uint64_t{24} * position + 4;
}

// Fits the version 2 layout alone, so has_crc() must be asked first. With 10 objects, the CRC of
// position 3 is at 1032 + 200 + 12 = 1244.
std::uint64_t SourcePack::crc_at(std::uint32_t position) const {
  return kV2Ids + std::uint64_t{20} * count_ + std::uint64_t{4} * position;
}

// Narrows the range in memory by the first byte and then by the two key bytes, and reads full ids
// from the index file just for the run that is left. A read error gives the same nullopt as an
// absent id.
std::optional<std::uint32_t> SourcePack::find(const snapvault::Oid& id) const {
  const auto key = static_cast<std::uint16_t>(id.bytes[1] << 8 | id.bytes[2]);
  const auto first = keys_.begin() + fanout_[id.bytes[0]];
  const auto last = keys_.begin() + fanout_[id.bytes[0] + 1];
  const auto run = std::equal_range(first, last, key);
  // The ids that share their first three bytes, searched in halves: an index
  // with a long run of them (a hostile one) costs a read per halving, not one
  // per id. The first id not below `id` is the first of equal ones.
  auto low = static_cast<std::uint32_t>(run.first - keys_.begin());
  const auto end = static_cast<std::uint32_t>(run.second - keys_.begin());
  std::uint32_t high = end;
  snapvault::Oid at_high;
  while (low < high) {
    const std::uint32_t middle = low + (high - low) / 2;
    snapvault::Oid listed;
    if (!read_exact_at(index_.fd(), id_at(middle), listed.bytes)) return std::nullopt;
    if (listed < id) {
      low = middle + 1;
    } else {
      high = middle;
      // Keeps the id found at `high`, so the final comparison needs no further read. If `high`
      // never leaves `end`, nothing was kept, which is why that case is tested first.
      at_high = listed;
    }
  }
  if (high == end || at_high != id) return std::nullopt;
  return high;
}

// Without a CRC table the result is 0, which a caller can tell from a stored 0 only by asking
// has_crc(). The stored value is big-endian.
std::expected<std::uint32_t, snapvault::IoError> SourcePack::crc32(std::uint32_t position) const {
  if (!has_crc()) return 0;
  std::array<std::uint8_t, 4> bytes{};
  if (auto read = read_exact_at(index_.fd(), crc_at(position), bytes); !read) return std::unexpected(read.error());
  return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 | bytes[3];
}

// Joins the low half with the upper half from the last step at or before `rank`. With the single
// step (1, 1), rank 0 finds no step and keeps 0, while rank 1 gets 1 << 32. `rank` must be below
// the number of entries.
std::uint64_t SourcePack::start_at(std::size_t rank) const {
  std::uint64_t high = 0;
  if (!high_steps_.empty()) {
    const auto step = std::ranges::upper_bound(high_steps_, rank, {}, &std::pair<std::uint32_t, std::uint32_t>::first);
    if (step != high_steps_.begin()) high = std::prev(step)->second;
  }
  return high << 32 | starts_low_[rank];
}

std::size_t SourcePack::first_at_or_after(std::uint64_t start) const {
  if (high_steps_.empty()) {
    // With no steps all starts are below 4 GiB, so none can qualify. Cutting the value to 32 bits
    // would wrap it to a small offset and find the wrong entry.
    if (start > UINT32_MAX) return starts_low_.size();
    return static_cast<std::size_t>(std::ranges::lower_bound(starts_low_, static_cast<std::uint32_t>(start)) -
                                    starts_low_.begin());
  }
  // Low halves start again from small values at a step and are not sorted as a whole, so this
  // search compares rebuilt offsets.
  std::size_t low = 0, high = starts_low_.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (start_at(mid) < start) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// An entry is taken to run up to the next start, or to the trailer if it is the last: with starts
// 12 and 300, the entry at 12 ends at 300. A `start` that belongs to no entry gives nullopt. Two
// positions with one offset give an empty range, which EntryHeads::head answers with an empty
// span.
std::optional<std::uint64_t> SourcePack::entry_end(std::uint64_t start) const {
  const std::size_t rank = first_at_or_after(start);
  if (rank == starts_low_.size() || start_at(rank) != start) return std::nullopt;
  const std::uint64_t data_end = size_ - kTrailerSize;
  const std::uint64_t end = rank + 1 < starts_low_.size() ? start_at(rank + 1) : data_end;
  if (end < start || end > data_end) return std::nullopt;
  return end;
}

// pread leaves the descriptor's file position alone, so separate lookups can share it. The loop is
// needed because a read may return fewer bytes than asked for. After an error, part of `out` may
// already be overwritten.
std::expected<void, snapvault::IoError> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + filled, out.size() - filled, static_cast<off_t>(offset + filled));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(snapvault::IoError::last_os());
    if (n == 0)
      return std::unexpected(snapvault::IoError::custom(snapvault::IoErrorKind::UnexpectedEof, "file ended early"));
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, snapvault::IoError> SourcePack::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  return read_exact_at(data_.fd(), offset, out);
}

EntryHeads::EntryHeads()
    : blocks_(std::make_unique_for_overwrite<std::uint8_t[]>(kBlocks * kBlockBytes)),
      joined_(std::make_unique_for_overwrite<std::uint8_t[]>(kHeadBytes)) {}

// A block may sit in any of the kWays slots of the set its hash picks; a miss replaces the slot
// with the lowest `used` stamp. The returned pointer holds until a later call reuses that slot.
// `block` must begin inside the pack, or the length computed below would wrap.
std::expected<const std::uint8_t*, snapvault::IoError> EntryHeads::block(const SourcePack& source,
                                                                        std::uint64_t block) {
  constexpr std::size_t kSets = kBlocks / kWays;
  // The pack's address takes part so that equal block numbers of different packs do not all
  // compete for one set. The product may wrap; its better mixed upper half picks the set.
  const std::uint64_t mixed = (reinterpret_cast<std::uintptr_t>(&source) >> 4) ^ (block * 0x9e3779b97f4a7c15ULL);
  const std::size_t set = static_cast<std::size_t>(mixed >> 32) % kSets * kWays;
  std::size_t victim = set;
  for (std::size_t way = set; way < set + kWays; ++way) {
    Slot& slot = slots_[way];
    if (slot.source == &source && slot.block == block) {
      slot.used = ++clock_;
      return blocks_.get() + way * kBlockBytes;
    }
    if (slot.used < slots_[victim].used) victim = way;
  }
  Slot& slot = slots_[victim];
  std::uint8_t* bytes = blocks_.get() + victim * kBlockBytes;
  const std::uint64_t at = block * kBlockBytes;
  // A read that fails part-way has still overwritten the slot.
  slot.source = nullptr;
  // The last block of a pack ends with it.
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, source.size() - at));
  if (auto read = source.read(at, std::span(bytes, length)); !read) return std::unexpected(read.error());
  slot = Slot{&source, block, ++clock_};
  return bytes;
}

std::expected<std::span<const std::uint8_t>, snapvault::IoError> EntryHeads::head(const SourcePack& source,
                                                                                   std::uint64_t start,
                                                                                   std::uint64_t end) {
  const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(end - start, kHeadBytes));
  // Must come before the block arithmetic, where start + length - 1 would name the byte before the
  // entry.
  if (length == 0) return std::span<const std::uint8_t>();
  // Entries lie inside the pack as its size was at opening; a block that can
  // no longer be read whole (the file shrank since) leaves the entry's own
  // bytes to decide, as they would without the cache.
  const auto read_alone = [&]() -> std::expected<std::span<const std::uint8_t>, snapvault::IoError> {
    if (auto read = source.read(start, std::span(joined_.get(), length)); !read) return std::unexpected(read.error());
    return std::span<const std::uint8_t>(joined_.get(), length);
  };
  // If blocks were 4096 bytes, a head of 20 bytes at 4090 would have first 0, last 1 and offset
  // 4090: 6 bytes come from the first block and 14 from the next.
  const std::uint64_t first = start / kBlockBytes;
  const std::uint64_t last = (start + length - 1) / kBlockBytes;
  const auto offset = static_cast<std::size_t>(start % kBlockBytes);
  auto held = block(source, first);
  if (!held) return read_alone();
  if (first == last) return std::span<const std::uint8_t>(*held + offset, length);
  // At most two blocks, since a head is no longer than a block.
  const std::size_t front = kBlockBytes - offset;
  // Copied before the next block is fetched, since that call may reuse the slot behind *held. The
  // result points into the cache or into joined_, so callers must finish with it before the next
  // call.
  std::copy_n(*held + offset, front, joined_.get());
  auto next = block(source, last);
  if (!next) return read_alone();
  std::copy_n(*next, length - front, joined_.get() + front);
  return std::span<const std::uint8_t>(joined_.get(), length);
}

std::optional<snapvault::pack::PackEntryHeader> EntryHeads::header(const SourcePack& source, std::uint64_t start,
                                                                   std::uint64_t end) {
  auto bytes = head(source, start, end);
  if (!bytes) return std::nullopt;
  // `start` goes along with the bytes because the parser sees just a slice and cannot know its
  // place in the pack. Failed reads and headers that do not parse both end as nullopt.
  auto header = snapvault::pack::parse_entry_header(bytes->first(std::min(bytes->size(), kLongestEntryHeader)), start);
  if (!header) return std::nullopt;
  return *header;
}

// Packs are tried in vector order. One that lacks the id or cannot bound its entry passes the
// search on, while a header that cannot be read ends it with nullopt.
std::optional<SourceEntry> locate_entry(const std::vector<SourcePack>& sources, const snapvault::Oid& id,
                                        EntryHeads& heads) {
  for (const SourcePack& source : sources) {
    const auto position = source.find(id);
    if (!position) continue;
    const std::uint64_t start = source.offset(*position);
    const auto end = source.entry_end(start);
    if (!end) continue;
    auto header = heads.header(source, start, *end);
    if (!header) return std::nullopt;
    return SourceEntry{&source, *position, start, *end, *header};
  }
  return std::nullopt;
}

// An unreadable directory or a pack that fails to open costs a warning, not an error, so the
// result may be empty or partial. The order of the packs is that of the directory listing, which
// is unspecified.
std::vector<SourcePack> open_source_packs(const std::filesystem::path& objects_dir) {
  std::vector<SourcePack> sources;
  const std::filesystem::path pack_dir = objects_dir / "pack";
  std::error_code ec;
  std::filesystem::directory_iterator it(pack_dir, ec);
  if (ec) {
    LOG_WARN(kSourceTarget, "could not read pack directory; raw-copy path disabled for this cycle",
             {"pack_dir", pack_dir.string()}, {"error", ec.message()});
    return sources;
  }
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      LOG_WARN(kSourceTarget, "skipping unreadable pack-dir entry", {"pack_dir", pack_dir.string()},
               {"error", ec.message()});
      break;
    }
    const std::filesystem::path& path = it->path();
    if (!snapvault::pack::index_file_stem(path.filename())) continue;
    auto source = SourcePack::open(path);
    if (!source) {
      LOG_WARN(kSourceTarget, "could not load source pack for raw-copy; its objects will fall back to the slower path",
               {"idx_path", path.string()}, {"stage", source.error()});
      continue;
    }
    sources.push_back(std::move(*source));
  }
  return sources;
}

}  // namespace codebase_snapshot_history
