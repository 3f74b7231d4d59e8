// A posting-list-only index for plan evaluation tests: records lookups,
// counts values read, fails on chosen n-grams.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ngram_index/disk_index.hpp"
#include "ngram_index/ngram.hpp"

namespace varno::test {

using Docs = std::vector<DocId>;

// A posting list that counts the values read from it.
class CountingList final : public PostingList {
 public:
  CountingList(Docs values, std::shared_ptr<std::size_t> reads) : values_(std::move(values)), reads_(std::move(reads)) {}
  std::optional<DocId> next() override {
    if (pos_ >= values_.size()) return std::nullopt;
    ++*reads_;
    return values_[pos_++];
  }
  std::size_t remaining_bound() const override { return values_.size() - pos_; }

 private:
  Docs values_;
  std::size_t pos_ = 0;
  std::shared_ptr<std::size_t> reads_;
};

// An index of posting lists only: records the hashes looked up and fails
// for the hashes in `failing`.
class FakeIndex final : public DiskIndex {
 public:
  std::map<NgramKey, Docs> lists;
  std::set<NgramKey> failing;
  bool fail_all = false;
  std::map<DocId, std::string> paths;
  mutable std::vector<NgramKey> looked_up;
  std::shared_ptr<std::size_t> reads = std::make_shared<std::size_t>(0);

  const NgramHasher& hasher() const override { return *hasher_; }
  bool contains_all_ngrams(std::span<const NgramKey>) const override { return true; }
  CommitSha commit_id() const override { return {}; }
  bool is_modified() const override { return false; }
  std::uint32_t document_count() const override { return 0; }
  std::expected<PostingListPtr, IndexError> posting_list(NgramKey key) const override {
    looked_up.push_back(key);
    if (fail_all || failing.contains(key)) return std::unexpected(IndexError::other("posting read failed"));
    auto it = lists.find(key);
    return std::make_unique<CountingList>(it == lists.end() ? Docs{} : it->second, reads);
  }
  std::optional<std::string_view> document_path(DocId doc) const override {
    auto it = paths.find(doc);
    if (it == paths.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  std::optional<DocId> doc_id_of(std::string_view) const override { return std::nullopt; }
  std::unique_ptr<DocumentIterator> documents() const override { return nullptr; }
  std::vector<NgramKey> ngram_keys() const override { return {}; }
  bool has_definitions() const override { return false; }
  bool is_definition_file_open() const override { return false; }
  std::expected<std::vector<DefinitionOccurrence>, IndexError> find_definitions(std::string_view,
                                                                                std::size_t) const override {
    return std::vector<DefinitionOccurrence>{};
  }
  std::expected<std::vector<DefinitionOccurrence>, IndexError> find_definitions_in_document(
      std::string_view, DocId, std::size_t) const override {
    return std::vector<DefinitionOccurrence>{};
  }
  std::optional<CommitSha> recorded_commit_id() const override { return std::nullopt; }
  bool is_bare() const override { return false; }

 private:
  std::unique_ptr<NgramHasher> hasher_ = make_sparse_freq_hasher();
};

}  // namespace varno::test
