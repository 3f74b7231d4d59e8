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
  std::unordered_map<Index::Symbol, std::uint32_t>& overlay_slots() { return index.overlay_slots_; }
  std::optional<CommitSha>& commit_override() { return index.commit_override_; }
  std::optional<CommitSha>& recorded_commit_override() { return index.recorded_commit_override_; }
  bool& modified() { return index.modified_; }
  std::optional<git::Oid>& bare_head() { return index.bare_head_; }
  std::unique_ptr<DefinitionIndex>& definitions() { return index.definitions_; }
};

}  // namespace varno
