#include "posting_runs.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <new>
#include <system_error>

#include "base/thread_instance.hpp"

namespace varno::posting_runs {

namespace {

constexpr unsigned kLowKeyBits = 32 - kShardBits;
constexpr std::uint64_t kLowKeyMask = (std::uint64_t{1} << kLowKeyBits) - 1;
static_assert(kLowKeyBits + std::bit_width(kRunDocSpan - 1) <= 8 * BlockPool::kRecordSize);

}  // namespace

// --- BlockPool --------------------------------------------------------------

char* BlockPool::take() {
  std::lock_guard lock(mutex_);
  if (free_.empty()) {
    // Slabs rather than blocks: a few large mappings.
    void* mapped = ::mmap(nullptr, kSlabSize + kSlabPadding, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    Slab slab(static_cast<char*>(mapped));
    free_.reserve(free_.size() + kBlocksPerSlab);
    for (std::size_t i = kBlocksPerSlab; i-- > 0;) free_.push_back(slab.get() + i * kBlockSize);
    slabs_.push_back(std::move(slab));
  }
  char* block = free_.back();
  free_.pop_back();
  return block;
}

void BlockPool::Unmap::operator()(char* slab) const noexcept { ::munmap(slab, kSlabSize + kSlabPadding); }

void BlockPool::give_back(std::span<char* const> blocks) {
  std::lock_guard lock(mutex_);
  free_.insert(free_.end(), blocks.begin(), blocks.end());
  std::sort(free_.begin(), free_.end(), std::greater<>());
}

void BlockPool::release_free_slabs() {
  std::lock_guard lock(mutex_);
  std::vector<Slab> kept;
  for (auto& slab : slabs_) {
    // Free blocks are sorted (descending): a slab is wholly free when all
    // its blocks lie between these bounds.
    char* begin = slab.get();
    char* end = begin + kSlabSize;
    const auto first = std::lower_bound(free_.begin(), free_.end(), end - 1, std::greater<>());
    const auto last = std::lower_bound(first, free_.end(), begin, std::greater<>());
    const auto inside = (last != free_.end() && *last == begin) ? last + 1 : last;
    if (static_cast<std::size_t>(inside - first) == kBlocksPerSlab) {
      free_.erase(first, inside);
      slab.reset();
    } else {
      kept.push_back(std::move(slab));
    }
  }
  slabs_ = std::move(kept);
  free_.shrink_to_fit();
}

std::uint64_t BlockPool::held_bytes() const {
  std::lock_guard lock(mutex_);
  return std::uint64_t{slabs_.size()} * kSlabSize;
}

// --- Runs -------------------------------------------------------------------

Run encode_run(BlockPool& pool, std::span<const std::uint64_t> pairs, DocId base) {
  Run run;
  run.base = base;
  // Counting by shard gives each section its place; pairs are then written
  // straight to it.
  run.sections.assign(kShards + 1, 0);
  for (const std::uint64_t p : pairs) ++run.sections[shard_of(pair_key(p)) + 1];
  for (std::size_t i = 0; i < kShards; ++i) run.sections[i + 1] += run.sections[i];
  const std::size_t blocks = (pairs.size() + BlockPool::kRecordsPerBlock - 1) / BlockPool::kRecordsPerBlock;
  run.blocks.reserve(blocks);
  for (std::size_t i = 0; i < blocks; ++i) run.blocks.push_back(pool.take());
  std::vector<std::uint32_t> at(run.sections.begin(), run.sections.end() - 1);
  for (const std::uint64_t p : pairs) {
    const std::uint32_t index = at[shard_of(pair_key(p))]++;
    const std::uint64_t record = (std::uint64_t{pair_doc(p) - base} << kLowKeyBits) | (pair_key(p) & kLowKeyMask);
    char* out = run.blocks[index / BlockPool::kRecordsPerBlock] +
                (index % BlockPool::kRecordsPerBlock) * BlockPool::kRecordSize;
    for (std::size_t b = 0; b < BlockPool::kRecordSize; ++b) out[b] = static_cast<char>(record >> (8 * b));
  }
  return run;
}

void decode_run_section(const Run& run, std::size_t shard, PairVector& pairs) {
  static_assert(std::endian::native == std::endian::little);
  const std::uint64_t high_key = std::uint64_t{shard} << kLowKeyBits;
  const std::uint32_t begin = run.sections[shard];
  const std::uint32_t end = run.sections[shard + 1];
  std::size_t out = pairs.size();
  pairs.resize(out + (end - begin));
  for (std::uint32_t index = begin; index < end;) {
    // The records of one block at a time.
    const std::uint32_t in_block = index % BlockPool::kRecordsPerBlock;
    const std::uint32_t stop = std::min<std::uint32_t>(end, index - in_block + BlockPool::kRecordsPerBlock);
    const char* in = run.blocks[index / BlockPool::kRecordsPerBlock] + in_block * BlockPool::kRecordSize;
    for (; index < stop; ++index, in += BlockPool::kRecordSize) {
      std::uint64_t record;
      std::memcpy(&record, in, sizeof record);
      record &= (std::uint64_t{1} << (8 * BlockPool::kRecordSize)) - 1;
      const auto key = static_cast<NgramKey>(high_key | (record & kLowKeyMask));
      pairs[out++] = make_pair(key, run.base + static_cast<DocId>(record >> kLowKeyBits));
    }
  }
}

// --- Sorting ----------------------------------------------------------------

namespace {

constexpr unsigned kMaxDigitBits = 12;
constexpr unsigned kMaxPasses = 6;
// Below this many pairs a comparison sort is cheaper than counting.
constexpr std::size_t kRadixMinimum = 512;

// A radix digit: `bits` bits of the value from bit `shift` on.
struct Digit {
  unsigned shift;
  unsigned bits;
};

// Appends the digits that cover bits [low, low + width) of a value: as few
// as cover them, of at most kMaxDigitBits and even widths.
void add_digits(std::vector<Digit>& digits, unsigned low, unsigned width) {
  if (width == 0) return;
  const unsigned count = (width + kMaxDigitBits - 1) / kMaxDigitBits;
  const unsigned bits = (width + count - 1) / count;
  for (unsigned at = 0; at < width; at += bits) digits.push_back({low + at, std::min(bits, width - at)});
}

// Stable LSD radix sort of values on `digits`, least significant first;
// every digit is counted in one pass over the values.
void radix_sort_digits(PairVector& values, PairVector& scratch, const std::vector<Digit>& digits) {
  constexpr std::size_t kBuckets = std::size_t{1} << kMaxDigitBits;
  auto& counts = base::thread_instance<std::vector<std::uint32_t>, struct RadixCounts>();
  counts.assign(digits.size() * kBuckets, 0);
  for (const std::uint64_t v : values)
    for (std::size_t d = 0; d < digits.size(); ++d)
      ++counts[d * kBuckets + ((v >> digits[d].shift) & ((std::uint64_t{1} << digits[d].bits) - 1))];
  for (std::size_t d = 0; d < digits.size(); ++d) {
    std::uint32_t sum = 0;
    for (std::size_t i = d * kBuckets; i < d * kBuckets + (std::size_t{1} << digits[d].bits); ++i) {
      const std::uint32_t n = counts[i];
      counts[i] = sum;
      sum += n;
    }
  }
  scratch.resize(values.size());
  for (std::size_t d = 0; d < digits.size(); ++d) {
    std::uint32_t* at = counts.data() + d * kBuckets;
    const unsigned shift = digits[d].shift;
    const std::uint64_t mask = (std::uint64_t{1} << digits[d].bits) - 1;
    for (const std::uint64_t v : values) scratch[at[(v >> shift) & mask]++] = v;
    values.swap(scratch);
  }
}

}  // namespace

void sort_pairs(PairVector& pairs, PairVector& scratch) {
  if (pairs.size() < kRadixMinimum) {
    std::sort(pairs.begin(), pairs.end());
    return;
  }
  // Only the bits in which pairs differ from the first are sorted on: the
  // varying low bits of document and key.
  std::uint64_t varying = 0;
  for (const std::uint64_t p : pairs) varying |= p ^ pairs.front();
  const auto doc_bits = static_cast<unsigned>(std::bit_width(varying & 0xffffffffu));
  const auto key_bits = static_cast<unsigned>(std::bit_width(varying >> 32));
  auto& digits = base::thread_instance<std::vector<Digit>, struct PairDigits>();
  digits.clear();
  add_digits(digits, 0, doc_bits);
  add_digits(digits, 32, key_bits);
  auto& packed = base::thread_instance<std::vector<Digit>, struct PackedDigits>();
  packed.clear();
  add_digits(packed, 0, doc_bits + key_bits);
  if (packed.size() > kMaxPasses) {
    std::sort(pairs.begin(), pairs.end());
    return;
  }
  // The pairs as they are when that takes no more passes than the varying
  // bits side by side in one value, which costs a pass to pack and one to
  // unpack.
  if (digits.size() <= packed.size()) {
    radix_sort_digits(pairs, scratch, digits);
    return;
  }
  const std::uint64_t doc_mask = (std::uint64_t{1} << doc_bits) - 1;
  const std::uint64_t key_mask = (std::uint64_t{1} << key_bits) - 1;
  const std::uint64_t fixed = pairs.front() & ~((key_mask << 32) | doc_mask);
  for (std::uint64_t& p : pairs) p = ((p >> 32 & key_mask) << doc_bits) | (p & doc_mask);
  radix_sort_digits(pairs, scratch, packed);
  for (std::uint64_t& p : pairs) p = fixed | ((p >> doc_bits) << 32) | (p & doc_mask);
}

void drop_repeats(PairVector& pairs) {
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

// --- Segment sections -------------------------------------------------------

namespace {

void append_varint(std::uint32_t value, std::string& out) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Reads varints from bytes; false past the end or for more than 32 bits.
class VarintReader {
 public:
  explicit VarintReader(std::string_view bytes)
      : at_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(at_ + bytes.size()) {}

  bool varint(std::uint32_t& value) {
    std::uint64_t v = 0;
    for (unsigned shift = 0; shift < 35; shift += 7) {
      if (at_ == end_) return false;
      const unsigned char b = *at_++;
      v |= std::uint64_t{b & 0x7fu} << shift;
      if (b < 0x80) {
        if (v > 0xffffffffu) return false;
        value = static_cast<std::uint32_t>(v);
        return true;
      }
    }
    return false;
  }
  bool at_end() const { return at_ == end_; }
  std::size_t left() const { return static_cast<std::size_t>(end_ - at_); }

 private:
  const unsigned char* at_;
  const unsigned char* end_;
};

}  // namespace

void encode_section(std::span<const std::uint64_t> pairs, std::string& out) {
  std::size_t i = 0;
  NgramKey previous = 0;
  while (i < pairs.size()) {
    const NgramKey key = pair_key(pairs[i]);
    std::size_t end = i + 1;
    while (end < pairs.size() && pair_key(pairs[end]) == key) ++end;
    append_varint(key - previous, out);
    previous = key;
    append_varint(static_cast<std::uint32_t>(end - i), out);
    DocId last = 0;
    for (; i < end; ++i) {
      append_varint(pair_doc(pairs[i]) - last, out);
      last = pair_doc(pairs[i]);
    }
  }
}

std::expected<void, IndexError> decode_section(std::string_view bytes, std::string_view name, PairVector& pairs) {
  return SectionReader(bytes, name).decode_below(std::uint64_t{1} << 32, pairs);
}

std::expected<void, IndexError> SectionReader::decode_below(std::uint64_t end, PairVector& pairs) {
  const auto damaged = [&] {
    return std::unexpected(
        IndexError::io(std::make_error_code(std::errc::io_error), "damaged spill file " + std::string(name_)));
  };
  VarintReader in(bytes_.substr(pos_));
  while (!in.at_end()) {
    const std::size_t entry = bytes_.size() - in.left();
    std::uint32_t delta = 0;
    std::uint32_t count = 0;
    if (!in.varint(delta)) return damaged();
    const std::uint64_t key = key_ + delta;
    if (key > 0xffffffffu) return damaged();
    if (key >= end) {
      pos_ = entry;  // the entry is the next part's
      return {};
    }
    // Every id takes a byte at least: a larger count is damage, not a size.
    if (!in.varint(count) || count == 0 || count > in.left()) return damaged();
    key_ = key;
    std::uint64_t doc = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!in.varint(delta)) return damaged();
      doc += delta;
      if (doc > 0xffffffffu) return damaged();
      pairs.push_back(make_pair(static_cast<NgramKey>(key), static_cast<DocId>(doc)));
    }
  }
  pos_ = bytes_.size();
  return {};
}

}  // namespace varno::posting_runs
