// Posting lists: the ascending DocId sequence of one n-gram, decoded lazily
// one value at a time.
//
// Implementations: an encoded record payload read from postings.bin, the
// empty list, a list shifted by a document offset (a segment's own list in a
// chain), and a chain that filters a parent's list through a sorted stale
// list and appends a segment's list.
//
// Thread safety: a list is used by one thread at a time; it may be moved to
// another thread. A ChainedPostingList borrows its stale array, whose owner
// (the ChainedSegment) must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "ngram_index/index_format.hpp"

namespace varno {

class PostingList {
 public:
  virtual ~PostingList() = default;

  // The next value, or none at the end.
  virtual std::optional<DocId> next() = 0;
  // Lower bound and optional upper bound of the values left (advisory).
  virtual std::pair<std::size_t, std::optional<std::size_t>> size_hint() const {
    return {0, std::nullopt};
  }
  // Skips n values; returns how many of them could not be skipped.
  virtual std::size_t advance_by(std::size_t n);
  // Skips n values and returns the next one.
  std::optional<DocId> nth(std::size_t n) {
    if (advance_by(n) != 0) return std::nullopt;
    return next();
  }
  // Cheap upper bound of the values left; a size estimate.
  virtual std::size_t remaining_bound() const = 0;
  bool is_exhausted() const { return remaining_bound() == 0; }
};

using PostingListPtr = std::unique_ptr<PostingList>;

// Delta LEB128 values of one record's payload. A malformed value (running
// past the end, or beyond 32 bits) ends the list; it is not an error.
class EncodedPostingList final : public PostingList {
 public:
  EncodedPostingList(std::shared_ptr<const std::uint8_t[]> bytes, std::size_t size)
      : bytes_(std::move(bytes)), size_(size) {}

  std::optional<DocId> next() override;
  std::size_t remaining_bound() const override { return size_ - pos_; }

 private:
  std::shared_ptr<const std::uint8_t[]> bytes_;
  std::size_t size_;
  std::size_t pos_ = 0;
  DocId last_ = 0;
};

class EmptyPostingList final : public PostingList {
 public:
  std::optional<DocId> next() override { return std::nullopt; }
  std::size_t advance_by(std::size_t n) override { return n; }
  std::size_t remaining_bound() const override { return 0; }
};

// Every value of `inner` raised by `offset` (32-bit wrapping).
class OffsetPostingList final : public PostingList {
 public:
  OffsetPostingList(PostingListPtr inner, DocId offset)
      : inner_(std::move(inner)), bound_(inner_->remaining_bound()), offset_(offset) {}

  std::optional<DocId> next() override;
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override {
    return {bound_, bound_};
  }
  std::size_t remaining_bound() const override { return bound_; }

 private:
  PostingListPtr inner_;
  std::size_t bound_;
  DocId offset_;
};

// The parent's values not in `stale`, then the segment's values.
// Precondition: `stale` ascending.
class ChainedPostingList final : public PostingList {
 public:
  ChainedPostingList(PostingListPtr parent, PostingListPtr segment, DocId parent_document_count,
                     std::span<const DocId> stale)
      : parent_(std::move(parent)),
        segment_(std::move(segment), parent_document_count),
        stale_(stale) {}

  std::optional<DocId> next() override;
  std::size_t remaining_bound() const override;

 private:
  PostingListPtr parent_;
  bool parent_done_ = false;
  OffsetPostingList segment_;
  std::span<const DocId> stale_;
  std::size_t stale_pos_ = 0;
};

}  // namespace varno
