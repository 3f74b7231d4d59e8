#include "regex_matcher_prefilter.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace varno::regex_detail {

namespace {

using regex::Node;
using regex::NodeKind;

constexpr std::size_t kMaxLiterals = 8;

// Rank of each byte by how often it occurs in source trees (0: rarest,
// 255: most common), counted over a large C code base. The scanner keys on
// the two rarest bytes of a literal, so it stops at few false hits.
constexpr unsigned char kByteRank[256] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 251, 250, 77, 79, 9, 10, 11,
    12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27,
    255, 168, 206, 201, 164, 169, 180, 165, 216, 218, 215, 172, 226, 212, 195, 198,
    244, 221, 213, 197, 202, 186, 187, 181, 189, 178, 182, 217, 177, 208, 199, 159,
    167, 237, 203, 235, 225, 240, 219, 207, 200, 231, 160, 188, 222, 224, 223, 220,
    228, 176, 230, 234, 236, 205, 193, 190, 204, 183, 170, 175, 191, 174, 157, 254,
    163, 245, 210, 242, 243, 253, 239, 211, 214, 249, 166, 196, 238, 229, 247, 241,
    232, 179, 248, 246, 252, 233, 209, 194, 227, 192, 173, 185, 171, 184, 162, 28,
    153, 115, 147, 111, 144, 133, 128, 131, 136, 129, 107, 120, 149, 122, 106, 134,
    123, 96, 87, 99, 142, 108, 117, 105, 109, 113, 148, 112, 141, 98, 103, 102,
    138, 127, 97, 91, 118, 116, 100, 101, 146, 94, 104, 88, 89, 124, 143, 137,
    130, 95, 85, 93, 92, 86, 125, 90, 152, 119, 140, 145, 150, 135, 121, 132,
    29, 30, 114, 84, 78, 81, 31, 32, 33, 34, 35, 36, 37, 38, 80, 39,
    83, 82, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53,
    54, 55, 110, 126, 156, 161, 158, 155, 154, 151, 56, 57, 58, 59, 60, 139,
    61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76,
};

int byte_rank(unsigned char c) { return kByteRank[c]; }

std::size_t shortest(const std::vector<std::string>& set) {
  std::size_t n = SIZE_MAX;
  for (const std::string& s : set) n = std::min(n, s.size());
  return n;
}

// Expected cost of scanning for a literal set, lower is better: the scan
// stops wherever the two rarest bytes of a literal pair up, longer literals
// have fewer true occurrences to hand to the engines, and each literal of a
// set is one more scan.
int scan_cost(const std::vector<std::string>& set) {
  int worst = 0;
  for (const std::string& s : set) {
    int r1 = 256, r2 = 256;
    for (char ch : s) {
      int r = byte_rank(static_cast<unsigned char>(ch));
      if (r < r1) {
        r2 = r1;
        r1 = r;
      } else if (r < r2 && r != r1) {
        r2 = r;
      }
    }
    if (r2 == 256) r2 = r1;
    worst = std::max(worst, r1 + r2 - 4 * static_cast<int>(std::min<std::size_t>(s.size(), 16)));
  }
  return worst + 30 * static_cast<int>(set.size() - 1);
}

// The literals of which every match of `n` holds one; nothing when a match
// may hold none of them.
std::optional<std::vector<std::string>> required(const Node& n) {
  switch (n.kind) {
    case NodeKind::Literal:
      if (n.literal.empty()) return std::nullopt;
      return std::vector<std::string>{n.literal};
    case NodeKind::Capture:
      return required(n.children[0]);
    case NodeKind::Repetition:
      if (n.min == 0) return std::nullopt;
      return required(n.children[0]);
    case NodeKind::Concat: {
      std::optional<std::vector<std::string>> best;
      for (const Node& c : n.children) {
        auto set = required(c);
        if (!set) continue;
        if (shortest(*set) < 2) continue;  // a single byte stops the scan everywhere
        if (!best || scan_cost(*set) < scan_cost(*best)) best = std::move(set);
      }
      return best;
    }
    case NodeKind::Alternation: {
      std::vector<std::string> all;
      for (const Node& c : n.children) {
        auto set = required(c);
        if (!set) return std::nullopt;
        all.insert(all.end(), set->begin(), set->end());
        if (all.size() > kMaxLiterals) return std::nullopt;
      }
      return all;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

LiteralScanner::LiteralScanner(std::string needle) : needle_(std::move(needle)) {
  std::vector<std::size_t> order(needle_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return byte_rank(static_cast<unsigned char>(needle_[a])) < byte_rank(static_cast<unsigned char>(needle_[b]));
  });
  first_ = order[0];
  second_ = order.size() > 1 ? order[1] : order[0];
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (needle_[order[i]] != needle_[first_]) {
      second_ = order[i];
      break;
    }
  }
}

namespace {

#if defined(__x86_64__)
// Candidate starts in [pos, last] where both rare bytes sit where the needle
// has them, 32 at a time; returns the first full occurrence, or the position
// from which the caller goes on.
__attribute__((target("avx2"))) std::size_t scan_avx2(const char* base, std::size_t pos, std::size_t last,
                                                      std::string_view needle, std::size_t first,
                                                      std::size_t second, bool& found) {
  const __m256i a = _mm256_set1_epi8(needle[first]);
  const __m256i b = _mm256_set1_epi8(needle[second]);
  while (pos + 32 <= last + 1) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + pos + first));
    __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + pos + second));
    auto mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(x, a), _mm256_cmpeq_epi8(y, b))));
    while (mask) {
      std::size_t at = pos + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(base + at, needle.data(), needle.size()) == 0) {
        found = true;
        return at;
      }
      mask &= mask - 1;
    }
    pos += 32;
  }
  return pos;
}

std::size_t scan_sse2(const char* base, std::size_t pos, std::size_t last, std::string_view needle,
                      std::size_t first, std::size_t second, bool& found) {
  const __m128i a = _mm_set1_epi8(needle[first]);
  const __m128i b = _mm_set1_epi8(needle[second]);
  while (pos + 16 <= last + 1) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + pos + first));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + pos + second));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(y, b))));
    while (mask) {
      std::size_t at = pos + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(base + at, needle.data(), needle.size()) == 0) {
        found = true;
        return at;
      }
      mask &= mask - 1;
    }
    pos += 16;
  }
  return pos;
}

bool has_avx2() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}
#endif

}  // namespace

std::size_t LiteralScanner::find(std::string_view text, std::size_t from, std::size_t to) const {
  const std::size_t n = needle_.size();
  if (to > text.size()) to = text.size();
  if (from >= to || to - from < n) return to;
  const char* base = text.data();
  const std::size_t last = to - n;  // the last possible start
  std::size_t pos = from;
#if defined(__x86_64__)
  bool found = false;
  pos = has_avx2() ? scan_avx2(base, pos, last, needle_, first_, second_, found)
                 : scan_sse2(base, pos, last, needle_, first_, second_, found);
  if (found) return pos;
#endif
  const char rare = needle_[first_];
  while (pos <= last) {
    const void* hit = std::memchr(base + pos + first_, rare, last - pos + 1);
    if (!hit) return to;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - base) - first_;
    if (std::memcmp(base + at, needle_.data(), n) == 0) return at;
    pos = at + 1;
  }
  return to;
}

std::optional<LiteralPrefilter> LiteralPrefilter::from_tree(const regex::Node& tree) {
  auto set = required(tree);
  if (!set || set->empty() || shortest(*set) < 2) return std::nullopt;
  std::sort(set->begin(), set->end());
  set->erase(std::unique(set->begin(), set->end()), set->end());
  LiteralPrefilter filter;
  for (std::string& s : *set) filter.scanners_.emplace_back(std::move(s));
  return filter;
}

std::size_t LiteralPrefilter::next(std::string_view text, std::size_t from) const {
  // The literals are looked for in windows that double from kFirstWindow
  // bytes, and within a window each later literal only before the best hit
  // so far: a literal that occurs far away, or never, is not scanned past
  // the nearest occurrence of another. A call then costs about the distance
  // to its hit, and the calls of a whole search add up to one pass.
  constexpr std::size_t kFirstWindow = 256;
  std::size_t window = kFirstWindow;
  for (std::size_t lo = from; lo < text.size(); window *= 2) {
    const std::size_t hi = text.size() - lo <= window ? text.size() : lo + window;  // starts in [lo, hi)
    std::size_t best = std::string_view::npos;
    for (const LiteralScanner& s : scanners_) {
      if (best != std::string_view::npos && best <= lo) break;
      const std::size_t limit = best == std::string_view::npos ? hi : best;
      const std::size_t to = std::min(text.size(), limit - 1 + s.needle().size());
      const std::size_t at = s.find(text, lo, to);
      if (at < to) best = at;
    }
    if (best != std::string_view::npos) return best;
    lo = hi;
  }
  return std::string_view::npos;
}

}  // namespace varno::regex_detail
