#include "index_query/plan_exec.hpp"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/log.hpp"

namespace varno {

namespace {

constexpr std::string_view kTarget = "varno::query";

// Posting lists of one evaluation. A hash that the plan names more than once
// (case permutations share most of their n-grams) is read from the index
// once; later lookups get a copy of its values.
class Lookup {
 public:
  Lookup(const DiskIndex& index, const QueryNode& root) : index_(index) { count_hashes(root); }

  const DiskIndex& index() const { return index_; }
  std::expected<PostingListPtr, IndexError> postings(std::uint32_t hash);

 private:
  void count_hashes(const QueryNode& node) {
    for (std::uint32_t hash : node.hashes) ++uses_[hash];
    for (const QueryNode& child : node.children) count_hashes(child);
  }

  const DiskIndex& index_;
  std::unordered_map<std::uint32_t, std::uint32_t> uses_;
  std::unordered_map<std::uint32_t, std::shared_ptr<const std::vector<DocId>>> read_;
  friend class RememberedList;
};

// A list of a repeated hash: its values are kept once they are read out.
class RememberedList final : public PostingList {
 public:
  RememberedList(PostingListPtr inner, std::shared_ptr<const std::vector<DocId>>& slot)
      : inner_(std::move(inner)), slot_(slot) {}
  std::optional<DocId> next() override { return inner_->next(); }
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override { return inner_->size_hint(); }
  std::size_t remaining_bound() const override { return inner_->remaining_bound(); }

  std::vector<DocId> read_all() {
    std::vector<DocId> values;
    if (auto [low, high] = inner_->size_hint(); high) values.reserve(*high);
    while (auto value = inner_->next()) values.push_back(*value);
    slot_ = std::make_shared<const std::vector<DocId>>(values);
    return values;
  }

 private:
  PostingListPtr inner_;
  std::shared_ptr<const std::vector<DocId>>& slot_;
};

std::expected<PostingListPtr, IndexError> Lookup::postings(std::uint32_t hash) {
  auto uses = uses_.find(hash);
  if (uses == uses_.end() || uses->second < 2) return index_.posting_list(hash);
  auto& slot = read_[hash];
  if (slot) return std::make_unique<ArrayPostingList>(*slot);
  auto list = index_.posting_list(hash);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::make_unique<RememberedList>(std::move(*list), slot);
}

// Reads what is left of `list` into an array; an array-backed list hands
// its storage over.
std::vector<DocId> read_out(PostingList& list) {
  if (auto* array = dynamic_cast<ArrayPostingList*>(&list)) return array->take_remaining();
  if (auto* remembered = dynamic_cast<RememberedList*>(&list)) return remembered->read_all();
  std::vector<DocId> values;
  if (auto [low, high] = list.size_hint(); high) values.reserve(*high);
  while (auto value = list.next()) values.push_back(*value);
  return values;
}

std::string listing_of(const std::vector<DocId>& documents, const DiskIndex& index) {
  std::string listing;
  for (DocId doc : documents) {
    listing += "\t[";
    listing += std::to_string(doc);
    if (auto path = index.document_path(doc)) {
      listing += "] ";
      listing += *path;
    } else {
      listing += "] <MISSING>";
    }
    listing += '\n';
  }
  return listing;
}

// Unrestricted, or a candidate list not yet read out.
struct Evaluated {
  bool unrestricted = false;
  PostingListPtr list;
};

std::expected<Evaluated, IndexError> evaluate(const QueryNode& node, Lookup& lookup);

std::expected<Evaluated, IndexError> evaluate_ngrams(const QueryNode& node, Lookup& lookup) {
  std::vector<PostingListPtr> lists;
  lists.reserve(node.hashes.size());
  for (std::uint32_t hash : node.hashes) {
    auto list = lookup.postings(hash);
    if (!list) return std::unexpected(std::move(list.error()));
    if ((*list)->remaining_bound() == 0) {
      LOG_DEBUG(kTarget, "no documents found for ngram; skipping", {"ngram_hash", hash});
      return Evaluated{false, std::make_unique<ArrayPostingList>(std::vector<DocId>{})};
    }
    if (base::log::maybe_enabled(base::log::Level::Debug) &&
        base::log::enabled(base::log::Level::Debug, kTarget)) {
      auto documents = read_out(**list);
      const std::string message = "found documents in posting list for " + std::to_string(hash) + ":\n" +
                                  listing_of(documents, lookup.index());
      base::log::emit(base::log::Level::Debug, kTarget, message, {});
      *list = std::make_unique<ArrayPostingList>(std::move(documents));
    }
    lists.push_back(std::move(*list));
  }
  return Evaluated{false, std::make_unique<ArrayPostingList>(intersect_sorted_posting_lists(std::move(lists)))};
}

// Evaluates every child in order; the first error wins. Unrestricted
// children are left out of `lists`; `any_unrestricted` tells whether there
// were some.
std::expected<std::vector<PostingListPtr>, IndexError> evaluate_children(const QueryNode& node, Lookup& lookup,
                                                                         bool& any_unrestricted) {
  std::vector<PostingListPtr> lists;
  lists.reserve(node.children.size());
  any_unrestricted = false;
  for (const QueryNode& child : node.children) {
    auto result = evaluate(child, lookup);
    if (!result) return std::unexpected(std::move(result.error()));
    if (result->unrestricted) {
      any_unrestricted = true;
      continue;
    }
    lists.push_back(std::move(result->list));
  }
  return lists;
}

std::expected<Evaluated, IndexError> evaluate_and(const QueryNode& node, Lookup& lookup) {
  bool any_unrestricted = false;
  auto lists = evaluate_children(node, lookup, any_unrestricted);
  if (!lists) return std::unexpected(std::move(lists.error()));
  // A conjunction of no restriction restricts nothing (an empty answer
  // here would drop real matches).
  if (lists->empty()) return Evaluated{true, nullptr};
  return Evaluated{false, std::make_unique<ArrayPostingList>(intersect_sorted_posting_lists(std::move(*lists)))};
}

std::vector<DocId> union_sorted_posting_lists(std::vector<PostingListPtr> lists) {
  base::log::Span span(kTarget, "union_sorted_posting_lists");
  std::erase_if(lists, [](const PostingListPtr& list) { return list->remaining_bound() == 0; });
  if (lists.empty()) return {};
  std::vector<DocId> accumulator = read_out(*lists.front());
  for (std::size_t i = 1; i < lists.size(); ++i) {
    std::vector<DocId> values = read_out(*lists[i]);
    lists[i].reset();
    if (values.empty()) continue;
    const bool was_empty = accumulator.empty();
    const auto middle = static_cast<std::ptrdiff_t>(accumulator.size());
    accumulator.insert(accumulator.end(), values.begin(), values.end());
    if (!was_empty && accumulator.size() >= 2) {
      std::inplace_merge(accumulator.begin(), accumulator.begin() + middle, accumulator.end());
      accumulator.erase(std::unique(accumulator.begin(), accumulator.end()), accumulator.end());
    }
  }
  return accumulator;
}

std::expected<Evaluated, IndexError> evaluate_or(const QueryNode& node, Lookup& lookup) {
  bool any_unrestricted = false;
  auto lists = evaluate_children(node, lookup, any_unrestricted);
  if (!lists) return std::unexpected(std::move(lists.error()));
  // A branch without restriction can match any document: leaving it out
  // would drop real matches, so the whole alternation restricts nothing.
  if (any_unrestricted) return Evaluated{true, nullptr};
  return Evaluated{false, std::make_unique<ArrayPostingList>(union_sorted_posting_lists(std::move(*lists)))};
}

std::expected<Evaluated, IndexError> evaluate(const QueryNode& node, Lookup& lookup) {
  switch (node.kind) {
    case QueryNode::Kind::All:
      return Evaluated{true, nullptr};
    case QueryNode::Kind::Nothing:
      return Evaluated{false, std::make_unique<ArrayPostingList>(std::vector<DocId>{})};
    case QueryNode::Kind::Ngrams:
      return evaluate_ngrams(node, lookup);
    case QueryNode::Kind::And:
      return evaluate_and(node, lookup);
    case QueryNode::Kind::Or:
      return evaluate_or(node, lookup);
  }
  return Evaluated{true, nullptr};
}

}  // namespace

std::optional<DocId> ArrayPostingList::next() {
  if (pos_ >= values_.size()) return std::nullopt;
  return values_[pos_++];
}

std::size_t ArrayPostingList::advance_by(std::size_t n) {
  const std::size_t step = std::min(n, values_.size() - pos_);
  pos_ += step;
  return n - step;
}

std::vector<DocId> ArrayPostingList::take_remaining() {
  std::vector<DocId> values = std::move(values_);
  if (pos_ > 0) values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(pos_));
  values_.clear();
  pos_ = 0;
  return values;
}

std::size_t gallop_to(std::span<const DocId> values, std::size_t from, DocId target) {
  if (from >= values.size() || values[from] >= target) return std::min(from, values.size());
  // values[low] < target holds throughout.
  std::size_t low = from;
  std::size_t step = 1;
  while (true) {
    const std::size_t probe = from + step;
    if (probe >= values.size() || values[probe] >= target) break;
    low = probe;
    step = step * 2 + 1;
  }
  const auto first = values.begin() + static_cast<std::ptrdiff_t>(low + 1);
  return static_cast<std::size_t>(std::lower_bound(first, values.end(), target) - values.begin());
}

std::vector<DocId> intersect_sorted_posting_lists(std::vector<PostingListPtr> lists) {
  base::log::Span span(kTarget, "intersect_sorted_posting_lists");
  if (lists.empty()) return {};
  if (lists.size() == 1) return read_out(*lists.front());
  std::stable_sort(lists.begin(), lists.end(), [](const PostingListPtr& a, const PostingListPtr& b) {
    return a->remaining_bound() < b->remaining_bound();
  });
  std::vector<DocId> accumulator = read_out(*lists.front());
  lists.front().reset();
  for (std::size_t i = 1; i < lists.size(); ++i) {
    if (accumulator.empty()) break;
    const std::vector<DocId> other = read_out(*lists[i]);
    lists[i].reset();
    if (other.empty()) return {};
    std::size_t a = 0;
    std::size_t b = 0;
    std::size_t write = 0;
    while (a < accumulator.size() && b < other.size()) {
      if (accumulator[a] == other[b]) {
        accumulator[write++] = accumulator[a];
        ++a;
        ++b;
      } else if (accumulator[a] < other[b]) {
        a = gallop_to(accumulator, a, other[b]);
      } else {
        b = gallop_to(other, b, accumulator[a]);
      }
    }
    accumulator.resize(write);
  }
  return accumulator;
}

std::expected<PlanCandidates, IndexError> execute_plan(const QueryNode& node, const DiskIndex& index) {
  Lookup lookup(index, node);
  auto result = evaluate(node, lookup);
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->unrestricted) return PlanCandidates::all();
  return PlanCandidates::of(read_out(*result->list));
}

}  // namespace varno
