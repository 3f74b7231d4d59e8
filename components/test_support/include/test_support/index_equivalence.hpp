// Whether two search indexes say the same: the same document paths, the
// same n-gram keys, and for every key the same set of paths. Document
// numbers may differ (parallel builds number documents in the order their
// workers finish), so lists are compared through the paths.
//
// Memory: the key lists and one document map, never all postings at once,
// so that indexes of a large repository can be compared.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ngram_index/disk_index.hpp"

namespace test_support {

// Nothing when `a` and `b` are equivalent, else the first difference found.
inline std::optional<std::string> index_difference(const varno::DiskIndex& a, const varno::DiskIndex& b) {
  using varno::DocId;
  // a's document numbers in b's numbering.
  std::unordered_map<DocId, DocId> to_b;
  std::size_t a_documents = 0;
  for (auto docs = a.documents(); auto doc = docs->next();) {
    ++a_documents;
    const auto in_b = b.doc_id_of(doc->second);
    if (!in_b) return "document " + std::string(doc->second) + " is only in the first index";
    to_b.emplace(doc->first, *in_b);
  }
  std::size_t b_documents = 0;
  for (auto docs = b.documents(); docs->next();) ++b_documents;
  if (a_documents != b_documents)
    return std::to_string(a_documents) + " documents against " + std::to_string(b_documents);

  const std::vector<varno::NgramKey> keys = a.ngram_keys();
  if (keys != b.ngram_keys()) return std::string("the n-gram keys differ");
  std::vector<DocId> mapped;
  std::vector<DocId> listed;
  for (const varno::NgramKey key : keys) {
    auto list_a = a.posting_list(key);
    auto list_b = b.posting_list(key);
    if (!list_a || !list_b) return "n-gram " + std::to_string(key) + ": posting list unreadable";
    mapped.clear();
    listed.clear();
    while (auto doc = (*list_a)->next()) {
      const auto found = to_b.find(*doc);
      if (found == to_b.end()) return "n-gram " + std::to_string(key) + ": lists an unknown document";
      mapped.push_back(found->second);
    }
    while (auto doc = (*list_b)->next()) listed.push_back(*doc);
    std::sort(mapped.begin(), mapped.end());
    std::sort(listed.begin(), listed.end());
    if (mapped != listed)
      return "n-gram " + std::to_string(key) + ": " + std::to_string(mapped.size()) + " documents against " +
             std::to_string(listed.size());
  }
  return std::nullopt;
}

}  // namespace test_support
