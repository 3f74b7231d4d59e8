#include "ngram_index/posting_list.hpp"

#include <limits>

namespace varno {

std::size_t PostingList::advance_by(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!next()) return n - i;
  return 0;
}

std::optional<DocId> EncodedPostingList::next() {
  if (pos_ >= size_) return std::nullopt;
  std::uint32_t delta = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos_ >= size_) return std::nullopt;  // ran out mid-value: the list ends
    const std::uint8_t b = bytes_[pos_++];
    if (i == 4) {
      if (b > 15) return std::nullopt;  // would not fit 32 bits
      delta |= static_cast<std::uint32_t>(b) << 28;
      break;
    }
    delta |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) break;
  }
  last_ += delta;
  return last_;
}

std::optional<DocId> OffsetPostingList::next() {
  auto v = inner_->next();
  if (!v) return std::nullopt;
  if (bound_ > 0) --bound_;
  return *v + offset_;
}

std::optional<DocId> ChainedPostingList::next() {
  while (!parent_done_) {
    const auto v = parent_->next();
    if (!v) {
      parent_done_ = true;
      break;
    }
    while (stale_pos_ < stale_.size() && stale_[stale_pos_] < *v) ++stale_pos_;
    if (stale_pos_ < stale_.size() && stale_[stale_pos_] == *v) continue;  // superseded
    return v;
  }
  return segment_.next();
}

std::size_t ChainedPostingList::remaining_bound() const {
  const std::size_t a = parent_done_ ? 0 : parent_->remaining_bound();
  const std::size_t b = segment_.remaining_bound();
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max()
                                                         : a + b;
}

}  // namespace varno
