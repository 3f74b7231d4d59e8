#include "index_build/memory_index_postings.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>

#include "base/thread_instance.hpp"

namespace varno {

// ---------------------------------------------------------------------------
// Text rule

namespace {

// The table of recent keys: direct-mapped, small enough to stay in the
// processor's nearest caches. An entry holds a document tag and a key.
constexpr unsigned kRecentBits = 12;
struct RecentKeys {
  std::uint64_t entries[std::size_t{1} << kRecentBits] = {};
  std::uint32_t next_tag = 0;
};

RecentKeys& thread_recent_keys() { return base::thread_instance<RecentKeys>(); }

std::uint32_t next_document_tag() {
  RecentKeys& recent = thread_recent_keys();
  if (++recent.next_tag == 0) {
    // The tags went round: no entry may pass for the new document's.
    std::fill(std::begin(recent.entries), std::end(recent.entries), 0);
    recent.next_tag = 1;
  }
  return recent.next_tag;
}

}  // namespace

TextRuleAccumulator::TextRuleAccumulator(const NgramHasher& hasher, std::vector<NgramKey>& scratch)
    : hasher_(hasher), scratch_(scratch), recent_(thread_recent_keys().entries), document_tag_(next_document_tag()) {
  scratch_.clear();
}

void TextRuleAccumulator::drop_recent_repeats(std::size_t from) {
  std::uint64_t* const entries = recent_;
  const std::uint64_t tag = std::uint64_t{document_tag_} << 32;
  NgramKey* keys = scratch_.data();
  std::size_t kept = from;
  // Without a branch: whether a key repeats is as good as random.
  for (std::size_t i = from; i < scratch_.size(); ++i) {
    const NgramKey key = keys[i];
    std::uint64_t& entry = entries[(key * 0x9E3779B1u) >> (32 - kRecentBits)];
    const bool repeated = entry == (tag | key);
    entry = tag | key;
    keys[kept] = key;
    kept += repeated ? 0 : 1;
  }
  scratch_.resize(kept);
}

std::string_view TextRuleAccumulator::strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

void TextRuleAccumulator::add_line(std::string_view line) {
  const std::size_t before = scratch_.size();
  hasher_.sparse_ngrams(line, scratch_);
  drop_recent_repeats(before);
  compact_if_large();
  ++lines_;
  total_length_ += line.size();
}

void TextRuleAccumulator::add_text(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    add_line(strip_line_end(text.substr(start, end - start)));
    start = end;
  }
}

namespace {

// Keys a reader keeps room for between documents (1 MiB).
constexpr std::size_t kMaxKeptScratchKeys = std::size_t{1} << 18;

}  // namespace

void release_large_scratch(std::vector<NgramKey>& scratch) {
  if (scratch.capacity() > kMaxKeptScratchKeys) std::vector<NgramKey>().swap(scratch);
}

namespace {

// LSD radix sort of 32-bit keys in three passes (11, 11 and 10 bits):
// documents have thousands of keys, where this beats comparison sorting.
// The three digits are counted in one pass over the keys.
void radix_sort(std::vector<NgramKey>& keys) {
  auto& buffer = base::thread_instance<std::vector<NgramKey>, struct RadixBuffer>();
  if (buffer.size() < keys.size()) buffer.resize(keys.size());
  std::uint32_t counts[3][2048] = {};
  for (const NgramKey key : keys) {
    ++counts[0][key & 2047];
    ++counts[1][(key >> 11) & 2047];
    ++counts[2][key >> 22];
  }
  for (auto& digit : counts) {
    std::uint32_t sum = 0;
    for (auto& c : digit) {
      const std::uint32_t n = c;
      c = sum;
      sum += n;
    }
  }
  NgramKey* from = keys.data();
  NgramKey* to = buffer.data();
  const std::size_t n = keys.size();
  for (std::size_t i = 0; i < n; ++i) to[counts[0][from[i] & 2047]++] = from[i];
  for (std::size_t i = 0; i < n; ++i) from[counts[1][(to[i] >> 11) & 2047]++] = to[i];
  for (std::size_t i = 0; i < n; ++i) to[counts[2][from[i] >> 22]++] = from[i];
  // Three passes: the result is in the buffer, which becomes the keys.
  buffer.resize(n);
  keys.swap(buffer);
  release_large_scratch(buffer);
}

void sort_distinct(std::vector<NgramKey>& keys) {
  if (keys.size() > 1024) radix_sort(keys);
  else std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

}  // namespace

void TextRuleAccumulator::compact_if_large() {
  // A large generated file repeats a few thousand keys millions of times:
  // its list is made distinct as it grows, so that readers do not each
  // hold millions of keys.
  if (scratch_.size() < compact_at_) return;
  sort_distinct(scratch_);
  compact_at_ = std::max(kCompactKeys, 2 * scratch_.size());
}

bool TextRuleAccumulator::finish() {
  if (lines_ == 0 || scratch_.empty() || total_length_ / lines_ > kMaxMeanLineLength) {
    scratch_.clear();
    return false;
  }
  sort_distinct(scratch_);
  return true;
}

// ---------------------------------------------------------------------------
// PostingVec

DocId* PostingVec::heap() const {
  DocId* p;
  std::memcpy(&p, storage_, sizeof p);
  return p;
}

void PostingVec::set_heap(DocId* p) { std::memcpy(storage_, &p, sizeof p); }

const DocId* PostingVec::data() const { return on_heap() ? heap() : storage_; }

PostingVec::PostingVec(PostingVec&& other) noexcept
    : size_(other.size_), capacity_(other.capacity_) {
  std::memcpy(storage_, other.storage_, sizeof storage_);
  other.size_ = 0;
  other.capacity_ = kInline;
}

PostingVec& PostingVec::operator=(PostingVec&& other) noexcept {
  if (this != &other) {
    release();
    size_ = other.size_;
    capacity_ = other.capacity_;
    std::memcpy(storage_, other.storage_, sizeof storage_);
    other.size_ = 0;
    other.capacity_ = kInline;
  }
  return *this;
}

void PostingVec::release() {
  if (on_heap()) std::free(heap());
  size_ = 0;
  capacity_ = kInline;
}

void PostingVec::grow() {
  if (capacity_ == 0) capacity_ = kInline;  // a removed list reused
  if (size_ < capacity_) return;
  // Growth by half keeps the slack of millions of mid-sized lists down.
  const std::uint32_t new_capacity = on_heap() ? capacity_ + capacity_ / 2 : kFirstHeap;
  DocId* p;
  if (on_heap()) {
    p = static_cast<DocId*>(std::realloc(heap(), std::size_t{new_capacity} * sizeof(DocId)));
    if (p == nullptr) throw std::bad_alloc();
  } else {
    p = static_cast<DocId*>(std::malloc(std::size_t{new_capacity} * sizeof(DocId)));
    if (p == nullptr) throw std::bad_alloc();
    std::memcpy(p, storage_, size_ * sizeof(DocId));
  }
  set_heap(p);
  capacity_ = new_capacity;
}

void PostingVec::push_back(DocId value) {
  if (size_ >= capacity_) grow();
  DocId* d = on_heap() ? heap() : storage_;
  d[size_++] = value;
}

void PostingVec::insert_ordered(DocId value) {
  if (size_ >= capacity_) grow();
  DocId* d = on_heap() ? heap() : storage_;
  // Slots are mostly filed in ascending order: the end is the usual place.
  if (size_ == 0 || d[size_ - 1] <= value) {
    d[size_++] = value;
    return;
  }
  DocId* pos = std::upper_bound(d, d + size_, value);
  std::memmove(pos + 1, pos, static_cast<std::size_t>(d + size_ - pos) * sizeof(DocId));
  *pos = value;
  ++size_;
}

void PostingVec::shrink_to(std::uint32_t size) {
  if (size >= size_) return;
  if (size == 0) {
    release();
    return;
  }
  size_ = size;
  if (!on_heap()) return;
  if (size <= kInline) {
    DocId* p = heap();
    std::memcpy(storage_, p, size * sizeof(DocId));
    std::free(p);
    capacity_ = kInline;
    return;
  }
  // Only a list left with much less than its room is moved: the usual
  // compaction keeps most of a live list.
  if (capacity_ / 2 < size) return;
  auto* p = static_cast<DocId*>(std::realloc(heap(), std::size_t{size} * sizeof(DocId)));
  if (p == nullptr) return;  // the larger block stays valid
  set_heap(p);
  capacity_ = std::max(size, kInline + 1);
}

// ---------------------------------------------------------------------------
// Sharded map

namespace {

constexpr unsigned kShardBits = 10;
constexpr std::size_t kShardCount = std::size_t{1} << kShardBits;

// A slot is free while its list is empty and not marked removed (a taken
// list, which lookups must step over).
struct Slot {
  NgramKey key = 0;
  PostingVec list;

  bool free() const { return list.empty() && !list.removed(); }
  bool holds(NgramKey k) const { return !list.empty() && key == k; }
};

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace

struct NgramPostingMap::Shard {
  mutable std::shared_mutex mutex;
  // Open addressing with linear probing. The capacity is not a power of
  // two: tables grow by half and stay between 57% and 85% full, which
  // matters with tens of millions of keys.
  std::vector<Slot> slots;
  std::size_t used = 0;  // live lists plus removed slots

  std::size_t home(std::uint64_t hash) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(hash)) * slots.size()) >> 32);
  }
  std::size_t step(std::size_t i) const { return i + 1 == slots.size() ? 0 : i + 1; }

  // The slot of `key`, or null.
  const Slot* find(NgramKey key, std::uint64_t hash) const {
    if (slots.empty()) return nullptr;
    for (std::size_t i = home(hash);; i = step(i)) {
      const Slot& s = slots[i];
      if (s.free()) return nullptr;
      if (s.holds(key)) return &s;
    }
  }
  Slot* find(NgramKey key, std::uint64_t hash) {
    return const_cast<Slot*>(static_cast<const Shard*>(this)->find(key, hash));
  }

  void prefetch(std::uint64_t hash) const {
    if (!slots.empty()) __builtin_prefetch(&slots[home(hash)], 1);
  }

  // The slot of `key`, made free for it when absent (its list then empty).
  Slot& find_or_claim(NgramKey key, std::uint64_t hash, std::uint64_t seed) {
    if ((used + 1) * 20 > slots.size() * 17) rehash(seed);
    for (std::size_t i = home(hash);; i = step(i)) {
      Slot& s = slots[i];
      if (s.free()) {
        s.key = key;
        ++used;
        return s;
      }
      if (s.holds(key)) return s;
    }
  }

  void rehash(std::uint64_t seed) { rebuild(slots.empty() ? 16 : slots.size() + slots.size() / 2, seed); }

  // Moves the live lists into a table of `capacity` slots, leaving removed
  // ones behind.
  void rebuild(std::size_t capacity, std::uint64_t seed) {
    std::vector<Slot> old = std::move(slots);
    slots = std::vector<Slot>(capacity);
    used = 0;
    for (Slot& s : old) {
      if (s.list.empty()) continue;
      for (std::size_t i = home(mix(s.key ^ seed));; i = step(i)) {
        if (slots[i].list.empty()) {
          slots[i].key = s.key;
          slots[i].list = std::move(s.list);
          ++used;
          break;
        }
      }
    }
  }
};

static_assert(sizeof(PostingVec) == 16);

NgramPostingMap::NgramPostingMap(std::unique_ptr<NgramHasher> hasher)
    : hasher_(std::move(hasher)), seed_(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32)),
      shards_(new Shard[kShardCount]) {}

NgramPostingMap::~NgramPostingMap() = default;

// Keys are CRC-32C values, evenly spread: their top bits choose the shard,
// so that shards hold key ranges and can be drained in key order. The slot
// inside a shard follows the seeded hash.
std::size_t shard_index(NgramKey key) { return key >> (32 - kShardBits); }

NgramPostingMap::Shard& NgramPostingMap::shard_for(NgramKey key, std::uint64_t& hash) const {
  hash = mix(key ^ seed_);
  return shards_[shard_index(key)];
}

bool NgramPostingMap::SortedDrain::next(NgramKey& key, std::vector<DocId>& out) {
  while (pos_ == order_.size()) {
    if (started_) {
      // The previous shard is drained: give its table back.
      Shard& done = map_->shards_[shard_];
      std::vector<Slot>().swap(done.slots);
      done.used = 0;
      ++shard_;
    }
    started_ = true;
    if (shard_ >= kShardCount) return false;
    order_.clear();
    pos_ = 0;
    const auto& slots = map_->shards_[shard_].slots;
    for (std::size_t i = 0; i < slots.size(); ++i)
      if (!slots[i].list.empty()) order_.push_back(std::uint64_t{slots[i].key} << 32 | i);
    std::sort(order_.begin(), order_.end());
  }
  const std::uint64_t entry = order_[pos_++];
  Slot& slot = map_->shards_[shard_].slots[static_cast<std::uint32_t>(entry)];
  key = slot.key;
  const auto values = slot.list.values();
  out.assign(values.begin(), values.end());
  slot.list.mark_removed();
  return true;
}

std::size_t NgramPostingMap::shard_count() { return kShardCount; }

void NgramPostingMap::drain_shard(std::size_t index, const std::function<void(NgramKey, std::span<DocId>)>& fn) {
  Shard& shard = shards_[index];
  std::unique_lock lock(shard.mutex);
  std::vector<std::uint64_t> order;
  order.reserve(shard.used);
  for (std::size_t i = 0; i < shard.slots.size(); ++i)
    if (!shard.slots[i].list.empty()) order.push_back(std::uint64_t{shard.slots[i].key} << 32 | i);
  std::sort(order.begin(), order.end());
  for (const std::uint64_t entry : order) {
    Slot& slot = shard.slots[static_cast<std::uint32_t>(entry)];
    fn(slot.key, std::span<DocId>(slot.list.data(), slot.list.size()));
    slot.list.mark_removed();
  }
  std::vector<Slot>().swap(shard.slots);
  shard.used = 0;
}

bool NgramPostingMap::document_keys(std::string_view text, std::vector<NgramKey>& scratch) const {
  TextRuleAccumulator rule(*hasher_, scratch);
  rule.add_text(text);
  return rule.finish();
}

template <typename File>
void NgramPostingMap::file_keys(std::span<const NgramKey> keys, File file) {
  // Keys of one shard are adjacent when the keys are sorted (shards hold
  // key ranges): each run is filed under one lock acquisition.
  std::size_t i = 0;
  while (i < keys.size()) {
    const std::size_t index = shard_index(keys[i]);
    std::size_t end = i + 1;
    while (end < keys.size() && shard_index(keys[end]) == index) ++end;
    Shard& shard = shards_[index];
    std::unique_lock lock(shard.mutex);
    for (std::size_t k = i; k < end; ++k) {
      if (k + 4 < end) shard.prefetch(mix(keys[k + 4] ^ seed_));
      file(shard.find_or_claim(keys[k], mix(keys[k] ^ seed_), seed_).list);
    }
    i = end;
  }
}

void NgramPostingMap::append(std::span<const NgramKey> keys, DocId doc) {
  file_keys(keys, [doc](PostingVec& list) { list.push_back(doc); });
}

void NgramPostingMap::insert_ordered(std::span<const NgramKey> keys, DocId doc) {
  file_keys(keys, [doc](PostingVec& list) { list.insert_ordered(doc); });
}

std::optional<std::vector<DocId>> NgramPostingMap::get(NgramKey key) const {
  std::uint64_t hash;
  const Shard& shard = shard_for(key, hash);
  std::shared_lock lock(shard.mutex);
  const Slot* s = shard.find(key, hash);
  if (s == nullptr) return std::nullopt;
  auto values = s->list.values();
  return std::vector<DocId>(values.begin(), values.end());
}

bool NgramPostingMap::contains(NgramKey key) const {
  std::uint64_t hash;
  const Shard& shard = shard_for(key, hash);
  std::shared_lock lock(shard.mutex);
  return shard.find(key, hash) != nullptr;
}

std::size_t NgramPostingMap::key_count() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShardCount; ++i) {
    std::shared_lock lock(shards_[i].mutex);
    for (const Slot& s : shards_[i].slots) n += s.list.empty() ? 0 : 1;
  }
  return n;
}

std::size_t NgramPostingMap::key_count_bound() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kShardCount; ++i) {
    std::shared_lock lock(shards_[i].mutex);
    n += shards_[i].used;
  }
  return n;
}

std::size_t NgramPostingMap::renumber(std::span<const DocId> numbers) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < kShardCount; ++i) {
    Shard& shard = shards_[i];
    std::unique_lock lock(shard.mutex);
    std::size_t live = 0;
    for (Slot& slot : shard.slots) {
      if (slot.list.empty()) continue;
      DocId* values = slot.list.data();
      std::uint32_t out = 0;
      for (std::uint32_t k = 0; k < slot.list.size(); ++k) {
        const DocId doc = values[k];
        const DocId number = doc < numbers.size() ? numbers[doc] : kDroppedDocument;
        if (number != kDroppedDocument) values[out++] = number;
      }
      if (out == 0) {
        slot.list.mark_removed();
        continue;
      }
      slot.list.shrink_to(out);
      kept += out;
      ++live;
    }
    if (live == 0) {
      std::vector<Slot>().swap(shard.slots);
      shard.used = 0;
    } else if (shard.used != live) {
      // Room for the live lists at about two thirds full, as growth leaves it.
      shard.rebuild(std::max<std::size_t>(16, live + live / 2), seed_);
    }
  }
  return kept;
}

void NgramPostingMap::clear() {
  for (std::size_t i = 0; i < kShardCount; ++i) {
    std::unique_lock lock(shards_[i].mutex);
    std::vector<Slot>().swap(shards_[i].slots);
    shards_[i].used = 0;
  }
}

NgramPostingMap::AppendBuffer::AppendBuffer(NgramPostingMap& map) : map_(&map), pending_(kShardCount) {}

void NgramPostingMap::AppendBuffer::append(std::span<const NgramKey> keys, DocId doc) {
  constexpr std::size_t kBatch = 256;
  for (NgramKey key : keys) {
    const std::size_t shard = shard_index(key);
    auto& pending = pending_[shard];
    pending.emplace_back(key, doc);
    if (pending.size() >= kBatch) flush_shard(shard);
  }
}

void NgramPostingMap::AppendBuffer::flush_shard(std::size_t index) {
  auto& pending = pending_[index];
  if (pending.empty()) return;
  Shard& shard = map_->shards_[index];
  const std::uint64_t seed = map_->seed_;
  constexpr std::size_t kAhead = 8;
  std::unique_lock lock(shard.mutex);
  for (std::size_t i = 0; i < pending.size(); ++i) {
    // The table is far larger than the caches: fetch ahead.
    if (i + kAhead < pending.size()) shard.prefetch(mix(pending[i + kAhead].first ^ seed));
    const auto [key, doc] = pending[i];
    shard.find_or_claim(key, mix(key ^ seed), seed).list.push_back(doc);
  }
  lock.unlock();
  pending.clear();
}

void NgramPostingMap::AppendBuffer::flush() {
  for (std::size_t i = 0; i < pending_.size(); ++i) flush_shard(i);
}

std::vector<NgramKey> NgramPostingMap::sorted_keys() const {
  std::vector<NgramKey> keys;
  keys.reserve(key_count());
  for (std::size_t i = 0; i < kShardCount; ++i) {
    std::shared_lock lock(shards_[i].mutex);
    for (const Slot& s : shards_[i].slots)
      if (!s.list.empty()) keys.push_back(s.key);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool NgramPostingMap::take(NgramKey key, std::vector<DocId>& out) {
  out.clear();
  std::uint64_t hash;
  Shard& shard = shard_for(key, hash);
  std::unique_lock lock(shard.mutex);
  Slot* s = shard.find(key, hash);
  if (s == nullptr) return false;
  auto values = s->list.values();
  out.assign(values.begin(), values.end());
  s->list.mark_removed();
  return true;
}

}  // namespace varno
