#include "varno/memory_index_postings.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <random>

namespace varno {

// ---------------------------------------------------------------------------
// Text rule

TextRuleAccumulator::TextRuleAccumulator(const NgramHasher& hasher, std::vector<NgramKey>& scratch)
    : hasher_(hasher), scratch_(scratch) {
  scratch_.clear();
}

std::string_view TextRuleAccumulator::strip_line_end(std::string_view line) {
  if (!line.empty() && line.back() == '\n') {
    line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  return line;
}

void TextRuleAccumulator::add_line(std::string_view line) {
  hasher_.sparse_ngrams(line, scratch_);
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

bool TextRuleAccumulator::finish() {
  if (lines_ == 0 || scratch_.empty() || total_length_ / lines_ > kMaxMeanLineLength) {
    scratch_.clear();
    return false;
  }
  std::sort(scratch_.begin(), scratch_.end());
  scratch_.erase(std::unique(scratch_.begin(), scratch_.end()), scratch_.end());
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

const DocId* PostingVec::data() const { return capacity_ > kInline ? heap() : storage_; }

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
  if (capacity_ > kInline) std::free(heap());
  size_ = 0;
  capacity_ = kInline;
}

void PostingVec::grow() {
  const std::uint32_t new_capacity = capacity_ * 2;
  DocId* p;
  if (capacity_ > kInline) {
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
  if (size_ == capacity_) grow();
  DocId* d = capacity_ > kInline ? heap() : storage_;
  d[size_++] = value;
}

void PostingVec::insert_ordered(DocId value) {
  if (size_ == capacity_) grow();
  DocId* d = capacity_ > kInline ? heap() : storage_;
  DocId* pos = std::upper_bound(d, d + size_, value);
  std::memmove(pos + 1, pos, static_cast<std::size_t>(d + size_ - pos) * sizeof(DocId));
  *pos = value;
  ++size_;
}

// ---------------------------------------------------------------------------
// Sharded map

namespace {

constexpr unsigned kShardBits = 10;
constexpr std::size_t kShardCount = std::size_t{1} << kShardBits;

struct Slot {
  NgramKey key = 0;
  // A slot is free while its list is empty; `removed` marks a slot whose
  // list was taken, which lookups must step over.
  bool removed = false;
  PostingVec list;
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
  std::vector<Slot> slots;  // power-of-two size, or empty
  std::size_t used = 0;     // live lists plus removed slots

  // The slot of `key`, or null.
  const Slot* find(NgramKey key, std::uint64_t hash) const {
    if (slots.empty()) return nullptr;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (s.list.empty() && !s.removed) return nullptr;
      if (!s.removed && s.key == key) return &s;
    }
  }
  Slot* find(NgramKey key, std::uint64_t hash) {
    return const_cast<Slot*>(static_cast<const Shard*>(this)->find(key, hash));
  }

  // The slot of `key`, made free for it when absent (its list then empty).
  Slot& find_or_claim(NgramKey key, std::uint64_t hash, std::uint64_t seed) {
    if ((used + 1) * 4 > slots.size() * 3) rehash(seed);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& s = slots[i];
      if (s.list.empty() && !s.removed) {
        s.key = key;
        ++used;
        return s;
      }
      if (!s.removed && s.key == key) return s;
    }
  }

  void rehash(std::uint64_t seed) {
    std::vector<Slot> old = std::move(slots);
    slots = std::vector<Slot>(old.empty() ? 16 : old.size() * 2);
    used = 0;
    const std::size_t mask = slots.size() - 1;
    for (Slot& s : old) {
      if (s.list.empty()) continue;
      for (std::size_t i = mix(s.key ^ seed) & mask;; i = (i + 1) & mask) {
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

NgramPostingMap::NgramPostingMap(std::unique_ptr<NgramHasher> hasher)
    : hasher_(std::move(hasher)), seed_(std::random_device{}() | (std::uint64_t{std::random_device{}()} << 32)),
      shards_(new Shard[kShardCount]) {}

NgramPostingMap::~NgramPostingMap() = default;

NgramPostingMap::Shard& NgramPostingMap::shard_for(NgramKey key, std::uint64_t& hash) const {
  hash = mix(key ^ seed_);
  return shards_[hash >> (64 - kShardBits)];
}

bool NgramPostingMap::document_keys(std::string_view text, std::vector<NgramKey>& scratch) const {
  TextRuleAccumulator rule(*hasher_, scratch);
  rule.add_text(text);
  return rule.finish();
}

void NgramPostingMap::append(std::span<const NgramKey> keys, DocId doc) {
  for (NgramKey key : keys) {
    std::uint64_t hash;
    Shard& shard = shard_for(key, hash);
    std::unique_lock lock(shard.mutex);
    shard.find_or_claim(key, hash, seed_).list.push_back(doc);
  }
}

void NgramPostingMap::insert_ordered(std::span<const NgramKey> keys, DocId doc) {
  for (NgramKey key : keys) {
    std::uint64_t hash;
    Shard& shard = shard_for(key, hash);
    std::unique_lock lock(shard.mutex);
    shard.find_or_claim(key, hash, seed_).list.insert_ordered(doc);
  }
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

void NgramPostingMap::clear() {
  for (std::size_t i = 0; i < kShardCount; ++i) {
    std::unique_lock lock(shards_[i].mutex);
    std::vector<Slot>().swap(shards_[i].slots);
    shards_[i].used = 0;
  }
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
  s->list.clear();
  s->removed = true;
  return true;
}

}  // namespace varno
