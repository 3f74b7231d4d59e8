#include "ngram_index/definition_chain.hpp"

#include <algorithm>
#include <limits>

namespace varno {
namespace {

void raise_documents(std::vector<DefinitionOccurrence>& records, DocId by) {
  for (auto& record : records) record.doc += by;
}

}  // namespace

DefinitionResult find_chained_definitions(bool segment_has_definitions,
                                          bool parent_has_definitions, const DefinitionLookup& own,
                                          const DefinitionLookup& parent, DocId parent_count,
                                          std::span<const DocId> stale, std::size_t limit) {
  if (!segment_has_definitions || !parent_has_definitions) return std::vector<DefinitionOccurrence>{};
  auto records = own(limit);
  if (!records) return records;
  raise_documents(*records, parent_count);
  if (records->size() >= limit) {
    records->resize(limit);
    return records;
  }
  const std::size_t wanted = limit - records->size();
  // Ask for extra records to make up for the stale ones the parent may hold.
  const std::size_t ask = wanted > std::numeric_limits<std::size_t>::max() - stale.size()
                              ? std::numeric_limits<std::size_t>::max()
                              : wanted + stale.size();
  auto inherited = parent(ask);
  if (!inherited) return inherited;
  std::size_t taken = 0;
  for (const DefinitionOccurrence& record : *inherited) {
    if (taken == wanted) break;
    if (std::binary_search(stale.begin(), stale.end(), record.doc)) continue;
    records->push_back(record);
    ++taken;
  }
  return records;
}

DefinitionResult find_chained_definitions_in_document(const DocumentDefinitionLookup& own,
                                                      const DocumentDefinitionLookup& parent,
                                                      DocId parent_count,
                                                      std::span<const DocId> stale, DocId doc,
                                                      std::size_t limit) {
  if (doc < parent_count) {
    if (std::binary_search(stale.begin(), stale.end(), doc)) return std::vector<DefinitionOccurrence>{};
    return parent(doc, limit);
  }
  auto records = own(doc - parent_count, limit);
  if (records) raise_documents(*records, parent_count);
  return records;
}

}  // namespace varno
