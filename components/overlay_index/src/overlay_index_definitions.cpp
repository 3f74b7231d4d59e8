// Definition lookups of the overlay index: the overlay's own documents first,
// then the base's documents that the overlay has not superseded.
#include <algorithm>
#include <limits>
#include <mutex>
#include <tuple>

#include "overlay_index/memory_index.hpp"

namespace varno {

namespace {

bool by_document_and_position(const DefinitionOccurrence& a, const DefinitionOccurrence& b) {
  return std::tie(a.doc, a.start_line, a.start_column) < std::tie(b.doc, b.start_line, b.start_column);
}

bool is_superseded(std::span<const DocId> stale, DocId doc) { return std::binary_search(stale.begin(), stale.end(), doc); }

}  // namespace

std::expected<std::vector<DefinitionOccurrence>, IndexError> Index::find_definitions(std::string_view name,
                                                                                     std::size_t limit) const {
  std::vector<DefinitionOccurrence> found;
  if (definitions_ == nullptr) return found;
  const DocId base_count = base_->document_count();
  {
    std::lock_guard lock(definitions_mutex_);
    auto it = definitions_->names().find(std::string(name));
    if (it != definitions_->names().end()) {
      // A replaced or deleted document's slot is cleared; its definitions
      // describe text that no longer exists.
      for (const DefinitionOccurrence& occurrence : it->second)
        if (occurrence.doc < overlay_docs_.size() && overlay_docs_[occurrence.doc] != 0) found.push_back(occurrence);
    }
  }
  std::sort(found.begin(), found.end(), by_document_and_position);
  if (found.size() > limit) found.resize(limit);
  for (DefinitionOccurrence& occurrence : found) occurrence.doc += base_count;
  if (found.size() >= limit) return found;

  const std::size_t remaining = limit - found.size();
  const std::size_t stale = stale_doc_ids_.size();
  const std::size_t base_limit =
      remaining > std::numeric_limits<std::size_t>::max() - stale ? std::numeric_limits<std::size_t>::max()
                                                                  : remaining + stale;
  auto base = base_->find_definitions(name, base_limit);
  if (!base) return std::unexpected(std::move(base.error()));
  std::size_t appended = 0;
  for (const DefinitionOccurrence& occurrence : *base) {
    if (appended == remaining) break;
    if (is_superseded(stale_doc_ids_, occurrence.doc)) continue;
    found.push_back(occurrence);
    ++appended;
  }
  return found;
}

std::expected<std::vector<DefinitionOccurrence>, IndexError> Index::find_definitions_in_document(
    std::string_view name, DocId doc, std::size_t limit) const {
  std::vector<DefinitionOccurrence> found;
  if (definitions_ == nullptr) return found;
  const DocId base_count = base_->document_count();
  if (doc < base_count) {
    if (is_superseded(stale_doc_ids_, doc)) return found;
    return base_->find_definitions_in_document(name, doc, limit);
  }
  const std::uint32_t slot = doc - base_count;
  if (slot >= overlay_docs_.size() || overlay_docs_[slot] == 0) return found;
  {
    std::lock_guard lock(definitions_mutex_);
    auto it = definitions_->names().find(std::string(name));
    if (it != definitions_->names().end())
      for (const DefinitionOccurrence& occurrence : it->second)
        if (occurrence.doc == slot) found.push_back(occurrence);
  }
  std::sort(found.begin(), found.end(), by_document_and_position);
  if (found.size() > limit) found.resize(limit);
  for (DefinitionOccurrence& occurrence : found) occurrence.doc += base_count;
  return found;
}

}  // namespace varno
