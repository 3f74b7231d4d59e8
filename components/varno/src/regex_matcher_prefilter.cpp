#include "regex_matcher_prefilter.hpp"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varno::regex_detail {

namespace {

using regex::Node;
using regex::NodeKind;

constexpr std::size_t kMaxLiterals = 8;

// Rough rank of how often a byte occurs in source text (higher: more often).
// The scanner keys on the rarest bytes, so it stops at few false hits.
int byte_rank(unsigned char c) {
  if (c == ' ' || c == 'e' || c == 't' || c == '\t') return 250;
  if (std::strchr("aoinsrlcdu_", c) && c != 0) return 200;
  if (std::strchr("mfpghbyw()*,;=.-\n>", c) && c != 0) return 150;
  if (c >= 'a' && c <= 'z') return 100;
  if (std::strchr("ETARSINOCLD0123456789", c) && c != 0) return 90;
  if (c >= 'A' && c <= 'Z') return 60;
  if (c >= 0x80) return 10;
  return 40;  // other punctuation
}

std::size_t shortest(const std::vector<std::string>& set) {
  std::size_t n = SIZE_MAX;
  for (const std::string& s : set) n = std::min(n, s.size());
  return n;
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
        // Longer literals give fewer false hits; fewer of them fewer scans.
        if (!best || shortest(*set) > shortest(*best) ||
            (shortest(*set) == shortest(*best) && set->size() < best->size())) {
          best = std::move(set);
        }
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

std::size_t LiteralScanner::find(std::string_view text, std::size_t from, std::size_t to) const {
  const std::size_t n = needle_.size();
  if (to > text.size()) to = text.size();
  if (from >= to || to - from < n) return to;
  const char* base = text.data();
  const std::size_t last = to - n;  // the last possible start
  auto matches_at = [&](std::size_t pos) { return std::memcmp(base + pos, needle_.data(), n) == 0; };
  std::size_t pos = from;
#if defined(__SSE2__)
  const __m128i a = _mm_set1_epi8(needle_[first_]);
  const __m128i b = _mm_set1_epi8(needle_[second_]);
  // Each block tests 16 starts; both rare bytes must sit where the needle has them.
  while (pos + 16 <= last + 1) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + pos + first_));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + pos + second_));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(y, b))));
    while (mask) {
      std::size_t at = pos + static_cast<std::size_t>(__builtin_ctz(mask));
      if (matches_at(at)) return at;
      mask &= mask - 1;
    }
    pos += 16;
  }
#endif
  const char rare = needle_[first_];
  while (pos <= last) {
    const void* hit = std::memchr(base + pos + first_, rare, last - pos + 1);
    if (!hit) return to;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - base) - first_;
    if (matches_at(at)) return at;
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
  // Each later literal only needs looking for before the best hit so far.
  std::size_t best = std::string_view::npos;
  for (const LiteralScanner& s : scanners_) {
    if (best != std::string_view::npos && best <= from) break;
    std::size_t to = best == std::string_view::npos ? text.size() : std::min(text.size(), best - 1 + s.needle().size());
    std::size_t at = s.find(text, from, to);
    if (at < to) best = at;
  }
  return best;
}

}  // namespace varno::regex_detail
