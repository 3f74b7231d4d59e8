#include "index_query/query_exec.hpp"

#include <atomic>
#include <memory>

#include "index_query/plan_exec.hpp"

namespace varno {

std::expected<QueryPlan, QueryError> plan_query(const DiskIndex& index, std::string_view query,
                                                const QueryOptions& options) {
  HasherPlanSource source(index.hasher(),
                          [&index](std::span<const std::uint32_t> hashes) { return index.contains_all_ngrams(hashes); });
  const PlanContext context{options.case_insensitive, kQueryMaxCasePermutations, kQueryMaxLiteralChunk, source};
  if (options.literal) return build_query_plan(context, query);
  auto plan = parse_query_regex(query, context);
  if (!plan) return std::unexpected(QueryError::index(ErrorCause::from_message(plan.error().text)));
  return std::move(*plan);
}

std::expected<std::vector<DocId>, QueryError> find_candidates(const DiskIndex& index, std::string_view query,
                                                              const QueryOptions& options) {
  auto plan = plan_query(index, query, options);
  if (!plan) return std::unexpected(std::move(plan.error()));
  auto candidates = execute_plan(*plan, index);
  if (!candidates) {
    const IndexError& error = candidates.error();
    return std::unexpected(QueryError::index(ErrorCause{error.message(), error.to_string(), nullptr}));
  }
  if (candidates->unrestricted) return std::unexpected(QueryError::unsupported());
  return std::move(candidates->documents);
}

std::optional<std::string> IndexCandidatePaths::document_path(DocId id) const {
  auto path = index_.document_path(id);
  if (!path) return std::nullopt;
  return std::string(*path);
}

CandidateSequence candidate_sequence(const std::vector<DocId>& documents) {
  // Workers pull concurrently; an atomic position keeps each id handed out once.
  auto position = std::make_shared<std::atomic<std::size_t>>(0);
  return [&documents, position]() -> std::optional<DocId> {
    const std::size_t i = position->fetch_add(1, std::memory_order_relaxed);
    if (i >= documents.size()) return std::nullopt;
    return documents[i];
  };
}

}  // namespace varno
