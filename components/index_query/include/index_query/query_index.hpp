// The query engine's view of an opened index for planning: the hasher's
// n-grams and their presence (verification names documents through
// `IndexCandidatePaths`). It borrows the index, which must stay open (and
// locked by the caller) while it is used; safe to read from any thread.
#pragma once

#include "ngram_index/disk_index.hpp"
#include "index_query/query_exec.hpp"
#include "index_query/query_plan.hpp"
#include "index_query/verify_candidates.hpp"

namespace varno {

class IndexPlanSource : public PlanSource {
 public:
  explicit IndexPlanSource(const DiskIndex& index)
      : index_(index),
        source_(index.hasher(), [&index](std::span<const std::uint32_t> keys) { return index.contains_all_ngrams(keys); }) {}
  std::vector<std::uint32_t> query_hashes(std::string_view text) const override { return source_.query_hashes(text); }
  bool contains_all_ngrams(std::span<const std::uint32_t> hashes) const override {
    return index_.contains_all_ngrams(hashes);
  }
  std::vector<DebugNgram> debug_ngrams(std::string_view text) const override { return source_.debug_ngrams(text); }

 private:
  const DiskIndex& index_;
  HasherPlanSource source_;
};

}  // namespace varno
