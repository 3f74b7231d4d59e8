// Evaluating a query plan against one index: the n-gram requirements of the
// plan become the ascending list of documents that may match (or the answer
// that the plan does not narrow the documents at all). Every candidate still
// has to be verified against its text.
//
// Each posting list is read exactly once. Intersections start from the
// shortest list, shrink in place and stop as soon as nothing is left; an
// n-gram without documents ends its node without looking up the rest.
//
// Thread safety: runs on the calling thread and keeps no state; the index is
// only read and must stay alive and unchanged for the call (the caller holds
// the index manager's read lock).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "ngram_index/disk_index.hpp"
#include "ngram_index/index_error.hpp"
#include "ngram_index/index_format.hpp"
#include "ngram_index/posting_list.hpp"
#include "index_query/query_plan.hpp"

namespace varno {

// What a plan leaves of an index's documents.
struct PlanCandidates {
  // True when the plan places no restriction; `documents` is then empty.
  bool unrestricted = false;
  // Ascending, each at most once.
  std::vector<DocId> documents;

  static PlanCandidates all() { return {true, {}}; }
  static PlanCandidates of(std::vector<DocId> documents) { return {false, std::move(documents)}; }
  friend bool operator==(const PlanCandidates&, const PlanCandidates&) = default;
};

// Evaluates `node` as given (no further simplification). The first error of
// a posting-list read is returned unchanged, after everything gathered so
// far has been released.
std::expected<PlanCandidates, IndexError> execute_plan(const QueryNode& node, const DiskIndex& index);

// The values present in every list, ascending. Precondition: each list is
// ascending without duplicates. No list: empty.
std::vector<DocId> intersect_sorted_posting_lists(std::vector<PostingListPtr> lists);

// The first position at or after `from` whose value is not smaller than
// `target` (values.size() when there is none), found by galloping forward
// from `from` and then a binary search. Precondition: `values` ascending.
std::size_t gallop_to(std::span<const DocId> values, std::size_t from, DocId target);

// A posting list over an owned ascending array.
class ArrayPostingList final : public PostingList {
 public:
  explicit ArrayPostingList(std::vector<DocId> values) : values_(std::move(values)) {}
  std::optional<DocId> next() override;
  std::size_t advance_by(std::size_t n) override;
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override {
    return {values_.size() - pos_, values_.size() - pos_};
  }
  std::size_t remaining_bound() const override { return values_.size() - pos_; }
  // The values not yet read, moved out; the list is then exhausted.
  std::vector<DocId> take_remaining();

 private:
  std::vector<DocId> values_;
  std::size_t pos_ = 0;
};

}  // namespace varno
