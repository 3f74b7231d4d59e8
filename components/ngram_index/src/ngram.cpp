#include "ngram_index/ngram.hpp"

#include "ngram_crc32c.hpp"

#include "base/thread_instance.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <mutex>

namespace varno {

namespace detail {
extern const std::uint8_t kBigramsByFrequency[kBigramCount][2];
}  // namespace detail

std::span<const std::uint8_t[2], kBigramCount> bigrams_by_frequency() {
  return std::span<const std::uint8_t[2], kBigramCount>(detail::kBigramsByFrequency, kBigramCount);
}

namespace {

// Unlisted entries take increasing numbers from the end of the list on, in
// index order, so that every entry has a distinct rank where room allows.
template <std::size_t N>
void fill_unlisted(std::array<std::uint16_t, N>& table) {
  std::uint32_t counter = kBigramCount;
  for (auto& entry : table) {
    if (entry != 0xFFFF) continue;
    entry = static_cast<std::uint16_t>(counter);
    if (counter < 0xFFFF) ++counter;
  }
}

const std::array<std::uint16_t, 65536>& ranks_table() {
  static const std::array<std::uint16_t, 65536> table = [] {
    std::array<std::uint16_t, 65536> t;
    t.fill(0xFFFF);
    const auto list = bigrams_by_frequency();
    for (std::size_t r = 0; r < kBigramCount; ++r)
      t[list[r][0] + 256u * list[r][1]] = static_cast<std::uint16_t>(r);
    fill_unlisted(t);
    return t;
  }();
  return table;
}

const std::array<std::uint16_t, 16384>& ranks_tiny_table() {
  static const std::array<std::uint16_t, 16384> table = [] {
    std::array<std::uint16_t, 16384> t;
    t.fill(0xFFFF);
    const auto list = bigrams_by_frequency();
    for (std::size_t r = 0; r < kBigramCount; ++r) {
      const std::uint8_t b0 = list[r][0];
      const std::uint8_t b1 = list[r][1];
      if (b0 < 0x80 && b1 < 0x80) t[b0 + 128u * b1] = static_cast<std::uint16_t>(r);
    }
    fill_unlisted(t);
    return t;
  }();
  return table;
}

// Weight functors. Each holds what it needs so that the extraction loops can
// be instantiated per weighting with the weight inlined.
struct FreqWeight {
  const std::uint16_t* ranks = ranks_table().data();
  std::uint32_t operator()(std::uint8_t b0, std::uint8_t b1) const {
    const std::uint32_t index = b0 + 256u * b1;
    if ((b0 | b1) < 0x80) return ranks[index];
    return index << 16;
  }
};

struct FreqInvWeight {
  FreqWeight freq;
  std::uint32_t operator()(std::uint8_t b0, std::uint8_t b1) const { return ~freq(b0, b1); }
};

struct FreqTinyWeight {
  const std::uint16_t* ranks = ranks_tiny_table().data();
  std::uint32_t operator()(std::uint8_t b0, std::uint8_t b1) const {
    // A shift of 7 on whole bytes: for non-ASCII pairs bit 7 of b0 and bit 0
    // of b1 land on the same bit and merge.
    const std::uint32_t t = static_cast<std::uint32_t>(b0) | (static_cast<std::uint32_t>(b1) << 7);
    if ((b0 | b1) < 0x80) return ranks[t];
    return t << 16;
  }
};

struct Crc32Weight {
  std::uint32_t operator()(std::uint8_t b0, std::uint8_t b1) const {
    const char pair[2] = {static_cast<char>(b0), static_cast<char>(b1)};
    return crc32c(std::string_view(pair, 2));
  }
};

struct Entry {
  std::size_t pos;
  std::uint32_t weight;
};

inline std::uint8_t byte_at(std::string_view s, std::size_t i) {
  return static_cast<std::uint8_t>(s[i]);
}

// Calls emit(begin, end) for every sparse n-gram s[begin, end).
template <typename Weight, typename Emit>
void for_each_sparse(std::string_view s, const Weight& weight, Emit&& emit) {
  const std::size_t n = s.size();
  if (n < 3) return;
  // Reused across calls on one thread: index builds call this once per line.
  std::vector<Entry>& stack = base::thread_instance<std::vector<Entry>>();
  stack.clear();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const std::uint32_t w = weight(byte_at(s, i), byte_at(s, i + 1));
    while (!stack.empty()) {
      const Entry top = stack.back();
      emit(top.pos, i + 2);
      if (w <= top.weight) break;
      stack.pop_back();
      while (!stack.empty() && stack.back().weight == top.weight) stack.pop_back();
    }
    stack.push_back({i, w});
  }
}

// Calls emit(begin, end) for every n-gram of the covering set, in emission
// order (possibly repeating one).
template <typename Weight, typename Emit>
void for_each_covering(std::string_view s, const Weight& weight, Emit&& emit) {
  const std::size_t n = s.size();
  if (n < 3) return;
  std::deque<Entry> list;
  auto emit_neighbours = [&] {
    for (std::size_t k = list.size(); k-- > 1;) emit(list[k - 1].pos, list[k].pos + 2);
  };
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const std::uint32_t w = weight(byte_at(s, i), byte_at(s, i + 1));
    // Keep every n-gram within 30 bytes: the front may lag at most 28 pairs.
    if (list.size() >= 2 && i - list.front().pos >= 29) {
      emit(list[0].pos, list[1].pos + 2);
      list.pop_front();
    }
    while (!list.empty()) {
      const Entry back = list.back();
      if (w <= back.weight) break;
      if (back.weight == list.front().weight) {
        emit(back.pos, i + 2);
        emit_neighbours();
        list.clear();
        break;
      }
      list.pop_back();
    }
    list.push_back({i, w});
  }
  emit_neighbours();
}

inline std::string_view slice(std::string_view s, std::size_t b, std::size_t e) {
  return std::string_view(s.data() + b, e - b);
}

// Key extraction loops, with the CRC instruction inlined where the
// processor has it (index builds spend most of their time here).
template <typename Weight, typename Extract>
void keys_portable(Extract extract, std::string_view text, std::vector<NgramKey>& out) {
  extract(text, Weight{}, [&](std::size_t b, std::size_t e) { out.push_back(crc32c(slice(text, b, e))); });
}

#if defined(__x86_64__)
template <typename Weight, typename Extract>
__attribute__((target("sse4.2"), flatten)) void keys_hardware(Extract extract, std::string_view text,
                                                              std::vector<NgramKey>& out) {
  extract(text, Weight{}, [&](std::size_t b, std::size_t e) {
    out.push_back(detail::crc32c_hardware_inline(text.data() + b, e - b));
  });
}
#endif

template <typename Weight, typename Extract>
void extract_keys(Extract extract, std::string_view text, std::vector<NgramKey>& out) {
#if defined(__x86_64__)
  static const bool hardware = detail::crc32c_hardware_available();
  if (hardware) return keys_hardware<Weight>(extract, text, out);
#endif
  keys_portable<Weight>(extract, text, out);
}

struct Sparse {
  template <typename Weight, typename Emit>
  void operator()(std::string_view s, const Weight& w, Emit&& emit) const {
    for_each_sparse(s, w, emit);
  }
};
struct Covering {
  template <typename Weight, typename Emit>
  void operator()(std::string_view s, const Weight& w, Emit&& emit) const {
    for_each_covering(s, w, emit);
  }
};

template <typename Weight>
class WeightedHasher final : public NgramHasher {
 public:
  explicit WeightedHasher(std::string_view id) : id_(id) {}

  std::string_view id() const override { return id_; }

  void sparse_ngrams(std::string_view text, std::vector<NgramKey>& out) const override {
    extract_keys<Weight>(Sparse{}, text, out);
  }

  NgramTextMap sparse_ngrams_with_text(std::string_view text) const override {
    NgramTextMap map;
    for_each_sparse(text, Weight{}, [&](std::size_t b, std::size_t e) {
      const std::string_view gram = slice(text, b, e);
      map.insert_or_assign(crc32c(gram), gram);
    });
    return map;
  }

  std::vector<NgramKey> covering_ngrams(std::string_view text) const override {
    std::vector<NgramKey> keys;
    extract_keys<Weight>(Covering{}, text, keys);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
  }

  NgramTextMap covering_ngrams_with_text(std::string_view text) const override {
    NgramTextMap map;
    for_each_covering(text, Weight{}, [&](std::size_t b, std::size_t e) {
      const std::string_view gram = slice(text, b, e);
      map.insert_or_assign(crc32c(gram), gram);
    });
    return map;
  }

  std::unique_ptr<NgramHasher> clone_boxed() const override {
    return std::make_unique<WeightedHasher>(id_);
  }

  std::uint32_t pair_weight(std::uint8_t b0, std::uint8_t b1) const override {
    return Weight{}(b0, b1);
  }

 private:
  std::string_view id_;
};

}  // namespace

std::span<const std::uint16_t, 65536> bigram_ranks() { return ranks_table(); }
std::span<const std::uint16_t, 16384> bigram_ranks_tiny() { return ranks_tiny_table(); }

std::unique_ptr<NgramHasher> make_sparse_freq_hasher() {
  return std::make_unique<WeightedHasher<FreqWeight>>(kSparseFreqId);
}

std::unique_ptr<NgramHasher> NgramHasher::from_id(std::string_view id) {
  if (id == kSparseFreqId) return make_sparse_freq_hasher();
  if (id == kSparseFreqInvId) return std::make_unique<WeightedHasher<FreqInvWeight>>(kSparseFreqInvId);
  if (id == kSparseFreqTinyId)
    return std::make_unique<WeightedHasher<FreqTinyWeight>>(kSparseFreqTinyId);
  if (id == kSparseCrc32Id) return std::make_unique<WeightedHasher<Crc32Weight>>(kSparseCrc32Id);
  return nullptr;
}

}  // namespace varno
