// Write access to an Index's overlay for the code that fills it (document
// extraction, insertion passes, reset). Not part of the public interface.
#pragma once

#include "overlay_index/memory_index.hpp"

namespace varno {

struct OverlayAccess {
  Index& index;

  NgramPostingMap& ngrams() { return index.overlay_ngrams_; }
  std::vector<DocId>& stale_doc_ids() { return index.stale_doc_ids_; }
  PathInterner& paths() { return index.paths_; }
  std::vector<Index::Symbol>& overlay_docs() { return index.overlay_docs_; }

  // Appends a slot for `symbol`; its postings are counted once it is read.
  std::uint32_t add_slot(Index::Symbol symbol) {
    const auto slot = static_cast<std::uint32_t>(index.overlay_docs_.size());
    index.overlay_docs_.push_back(symbol);
    index.slot_postings_.push_back(0);
    return slot;
  }
  // Records the keys filed for `slot` (a slot the overlay does not list yet
  // is not counted).
  void count_postings(std::uint32_t slot, std::size_t keys) {
    if (slot < index.slot_postings_.size()) index.slot_postings_[slot] = static_cast<std::uint32_t>(keys);
  }
  // Clears a live slot; its postings now count as cleared.
  void clear_slot(std::uint32_t slot) {
    if (index.overlay_docs_[slot] == 0) return;
    index.overlay_docs_[slot] = 0;
    index.live_postings_ -= index.slot_postings_[slot];
    index.cleared_postings_ += index.slot_postings_[slot];
  }
  // Forgets every slot and count.
  void clear_slots() {
    index.overlay_docs_.clear();
    index.slot_postings_.clear();
    index.live_postings_ = 0;
    index.cleared_postings_ = 0;
  }
  std::unordered_map<Index::Symbol, std::uint32_t>& overlay_slots() { return index.overlay_slots_; }
  std::optional<CommitSha>& commit_override() { return index.commit_override_; }
  std::optional<CommitSha>& recorded_commit_override() { return index.recorded_commit_override_; }
  bool& modified() { return index.modified_; }
  std::optional<git::Oid>& bare_head() { return index.bare_head_; }
  std::unique_ptr<DefinitionIndex>& definitions() { return index.definitions_; }
};

}  // namespace varno
