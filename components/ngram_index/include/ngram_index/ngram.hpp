// N-gram weightings and sparse n-gram extraction.
//
// A weighting gives every pair of adjacent bytes a 32-bit weight; a sparse
// n-gram is a substring whose two end pairs both outweigh every pair between
// them. Index builds emit all sparse n-grams of each line; the query planner
// asks for the covering set of a literal, which is a subset of the sparse
// n-grams of any text containing that literal. N-grams are identified by the
// CRC-32C of their bytes (the n-gram key).
//
// Keys depend on every detail of the weighting, so an index and the queries
// against it must use the same weighting; `id()` names it and is stored in the
// index.
//
// Thread safety: weighting objects are immutable; every operation may be
// called from any number of threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace varno {

using NgramKey = std::uint32_t;

// Map from key to the n-gram's bytes (a view into the input text).
using NgramTextMap = std::unordered_map<NgramKey, std::string_view>;

// CRC-32C (Castagnoli) of `bytes`: the n-gram key of that text. Uses the
// SSE4.2 instruction when the processor has it, a table otherwise.
std::uint32_t crc32c(std::string_view bytes);

class NgramHasher {
 public:
  virtual ~NgramHasher() = default;

  // Stable name of this weighting, stored as the index's hasher id.
  virtual std::string_view id() const = 0;

  // Appends the key of every sparse n-gram of `text` to `out`, in emission
  // order (repeats included); `out` is not cleared. Nothing for < 3 bytes.
  virtual void sparse_ngrams(std::string_view text, std::vector<NgramKey>& out) const = 0;

  // The same n-grams with their text; of n-grams sharing a key the last
  // emitted wins.
  virtual NgramTextMap sparse_ngrams_with_text(std::string_view text) const = 0;

  // Keys of the covering set of `text`, ascending and distinct. Every one is
  // a sparse n-gram of `text`, none is longer than 30 bytes, together they
  // cover every byte. Empty for < 3 bytes.
  virtual std::vector<NgramKey> covering_ngrams(std::string_view text) const = 0;

  // The covering set with its text (same key rule as above).
  virtual NgramTextMap covering_ngrams_with_text(std::string_view text) const = 0;

  virtual std::unique_ptr<NgramHasher> clone_boxed() const = 0;

  // Weight of the pair (b0, b1); exposed for tests and diagnostics.
  virtual std::uint32_t pair_weight(std::uint8_t b0, std::uint8_t b1) const = 0;

  // The weighting whose id equals `id` exactly, or null.
  static std::unique_ptr<NgramHasher> from_id(std::string_view id);
};

// The four weightings, by id:
//   "zevaza-sparse-freq"      ASCII pairs weigh their bigram frequency rank,
//                             other pairs outweigh every ASCII pair;
//   "zevaza-sparse-freq-inv"  bitwise NOT of the above;
//   "zevaza-sparse-freq-tiny" like the first over a 7-bit rank table;
//   "zevaza-sparse-crc32"     CRC-32C of the pair.
inline constexpr std::string_view kSparseFreqId = "zevaza-sparse-freq";
inline constexpr std::string_view kSparseFreqInvId = "zevaza-sparse-freq-inv";
inline constexpr std::string_view kSparseFreqTinyId = "zevaza-sparse-freq-tiny";
inline constexpr std::string_view kSparseCrc32Id = "zevaza-sparse-crc32";

// The weighting that full builds use (a SparseFreqHasher).
std::unique_ptr<NgramHasher> make_sparse_freq_hasher();

// Number of pairs in the bigram frequency list.
inline constexpr std::size_t kBigramCount = 26500;

// The bigram frequency list: pair r is (first byte, second byte) of rank r.
std::span<const std::uint8_t[2], kBigramCount> bigrams_by_frequency();

// Rank tables, built once on first use: indexed by b0 + 256*b1 (65,536
// entries) and (b0 & 0x7F) + 128*(b1 & 0x7F) (16,384 entries).
std::span<const std::uint16_t, 65536> bigram_ranks();
std::span<const std::uint16_t, 16384> bigram_ranks_tiny();

}  // namespace varno
