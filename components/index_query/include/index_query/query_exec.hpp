// Component map (index_query): answering a query over an index.
//   query_options.hpp, query_error.hpp  what a query asks, and its errors
//   query_plan.hpp, plan_exec.hpp       query -> n-gram plan -> candidates
//   query_exec.hpp, query_index.hpp     planning and running over one index
//   search_matcher.hpp                  the regex engine's matcher for a query
//   verify_candidates.hpp, verify_searcher.hpp, records.hpp
//                                       candidates read and matched line by
//                                       line into ripgrep-style records
// Data flow: query text -> plan -> candidate documents -> verification ->
// records handed to a `RecordTarget`.
// Thread safety: as below; verification runs its workers on a given arena.
//
// From a query text to the documents that may match it: plans the query for
// one index (a literal, or a pattern parsed first) and evaluates the plan
// over the index's posting lists. The candidates then go to verification
// (`verify_candidates`), with `IndexCandidatePaths` naming them.
//
// Thread safety: runs on the calling thread and keeps no state; the index is
// only read and must stay alive and unchanged for the call (the caller holds
// the index manager's read lock).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ngram_index/disk_index.hpp"
#include "index_query/query_error.hpp"
#include "index_query/query_options.hpp"
#include "index_query/query_plan.hpp"
#include "index_query/verify_candidates.hpp"

namespace varno {

// Most case permutations a literal is planned with, and the longest chunk a
// case-insensitive literal is cut into.
inline constexpr std::uint64_t kQueryMaxCasePermutations = 256;
inline constexpr std::uint64_t kQueryMaxLiteralChunk = 16;

// The n-gram plan of `query` for `index`: `options.literal` plans the whole
// text as one literal, otherwise it is parsed as a pattern. A pattern that
// does not parse is `Index` with the parser's message inside.
std::expected<QueryPlan, QueryError> plan_query(const DiskIndex& index, std::string_view query,
                                                const QueryOptions& options);

// The candidates of `query`: ascending DocIds of `index`. A plan that places
// no restriction is `Unsupported` (the index cannot serve it); a failed
// posting-list read is `Index`.
std::expected<std::vector<DocId>, QueryError> find_candidates(const DiskIndex& index, std::string_view query,
                                                              const QueryOptions& options);

// Candidate names for verification, read from an index.
class IndexCandidatePaths final : public CandidatePaths {
 public:
  explicit IndexCandidatePaths(const DiskIndex& index) : index_(index) {}
  std::optional<std::string> document_path(DocId id) const override;

 private:
  const DiskIndex& index_;
};

// Hands out `documents` in order, then none. The vector must outlive the
// sequence.
CandidateSequence candidate_sequence(const std::vector<DocId>& documents);

}  // namespace varno
