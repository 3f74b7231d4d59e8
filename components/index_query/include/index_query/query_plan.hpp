// Query planning: a literal or a regular expression becomes a small tree of
// n-gram requirements that the index evaluates to narrow the candidate
// documents before any file is read. A document that can match the query
// satisfies the plan; the plan may admit documents that do not match (every
// candidate is verified afterwards).
//
// Planning never reads posting lists: it asks the index only for the n-gram
// hashes of a text and whether given hashes occur (`PlanSource`). It runs on
// the calling thread and keeps no state between calls.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "regex_engine/regex_syntax.hpp"

namespace varno {

struct QueryNode {
  enum class Kind : std::uint8_t { Ngrams, And, Or, All, Nothing };

  Kind kind = Kind::All;
  std::vector<std::uint32_t> hashes;  // Ngrams: every hash must occur, in hasher order
  std::vector<QueryNode> children;    // And / Or

  static QueryNode ngrams(std::vector<std::uint32_t> hashes) { return {Kind::Ngrams, std::move(hashes), {}}; }
  static QueryNode all() { return {Kind::All, {}, {}}; }
  static QueryNode nothing() { return {Kind::Nothing, {}, {}}; }
  static QueryNode conjunction(std::vector<QueryNode> children) { return {Kind::And, {}, std::move(children)}; }
  static QueryNode disjunction(std::vector<QueryNode> children) { return {Kind::Or, {}, std::move(children)}; }

  friend bool operator==(const QueryNode&, const QueryNode&) = default;
};

using QueryPlan = QueryNode;

// Compact text form for logs and tests: Ngrams[1,2], And(..), Or(..), All, Nothing.
std::string to_string(const QueryNode& node);

// One n-gram of a text, for diagnostics only.
struct DebugNgram {
  std::uint32_t hash;
  std::uint32_t hash_folded;
};

// What planning needs of the index and its n-gram hasher.
class PlanSource {
 public:
  virtual ~PlanSource() = default;
  // Hashes every document containing `text` must contain; empty when the text
  // is too short to yield an n-gram.
  virtual std::vector<std::uint32_t> query_hashes(std::string_view text) const = 0;
  // True when every hash occurs in the index (true for an empty list).
  virtual bool contains_all_ngrams(std::span<const std::uint32_t> hashes) const = 0;
  virtual std::vector<DebugNgram> debug_ngrams(std::string_view) const { return {}; }
};

class NgramHasher;

// Planning over an index's n-gram hasher: a literal's hashes are its covering
// n-grams; `contains` is the index's presence test.
class HasherPlanSource : public PlanSource {
 public:
  using Contains = std::function<bool(std::span<const std::uint32_t>)>;
  HasherPlanSource(const NgramHasher& hasher, Contains contains) : hasher_(hasher), contains_(std::move(contains)) {}
  std::vector<std::uint32_t> query_hashes(std::string_view text) const override;
  bool contains_all_ngrams(std::span<const std::uint32_t> hashes) const override { return contains_(hashes); }
  // `hash` is the n-gram's key, `hash_folded` the key of its lower-cased text.
  std::vector<DebugNgram> debug_ngrams(std::string_view text) const override;

 private:
  const NgramHasher& hasher_;
  Contains contains_;
};

struct PlanContext {
  bool case_insensitive = false;
  std::uint64_t max_case_permutations = 256;
  std::uint64_t max_literal_chunk = 16;
  const PlanSource& index;
};

// Plans one literal. Never fails.
QueryNode build_query_plan(const PlanContext& context, std::string_view literal);

// Plans one node of a parsed pattern (not simplified).
QueryNode plan_regex_node(const PlanContext& context, const regex::Node& node);

// Parses `pattern`, plans it and simplifies the result.
std::expected<QueryPlan, regex::SyntaxError> parse_query_regex(std::string_view pattern,
                                                               const PlanContext& context);

QueryNode simplify_plan(QueryNode node);

// Collects the case permutations of one literal that can narrow the search.
// Not thread-safe; lives for one literal.
class CasePermutationSink {
 public:
  explicit CasePermutationSink(const PlanContext& context) : context_(context) {}

  enum class Flow { Continue, Stop };
  // Offers one permutation; answers Stop once nothing more can change the
  // outcome (enough kept, or a permutation without n-grams).
  Flow push_case_permutation(std::string_view permutation);

  std::uint64_t kept_count() const { return kept_.size(); }
  bool reached_limit() const { return kept_.size() >= context_.max_case_permutations; }
  // Some permutation yielded n-grams.
  bool any_with_ngrams() const { return any_with_ngrams_; }
  // Some permutation yielded none: the literal cannot restrict the search.
  bool any_without_ngrams() const { return any_without_ngrams_; }
  std::vector<QueryNode> take_kept() { return std::move(kept_); }

  // True when the index holds every hash (memoized across the literal).
  bool all_present(const std::vector<std::uint32_t>& hashes);
  // Records spellings that were not offered because the index lacks their
  // n-grams: the literal then matches nothing unless another is kept.
  void note_absent_spelling() { any_with_ngrams_ = true; }

 private:
  const PlanContext& context_;
  std::vector<QueryNode> kept_;
  // Presence of each hash asked about so far: spellings share most n-grams,
  // so most lookups repeat.
  std::unordered_map<std::uint32_t, bool> presence_;
  bool any_with_ngrams_ = false;
  bool any_without_ngrams_ = false;
};

// Splits a case-insensitive literal longer than `max_chunk` bytes into the
// pieces that are planned separately: at every line feed, then into nearly
// equal chunks that never cut a UTF-8 character.
std::vector<std::string_view> split_literal_chunks(std::string_view literal, std::uint64_t max_chunk);

}  // namespace varno
