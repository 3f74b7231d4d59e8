// Component map (overlay_index): the live index of a workspace.
//   memory_index.hpp        a disk index with an overlay of changed documents
//   document_extraction.hpp documents read from the worktree or HEAD's tree
//   reset.hpp               moving the overlay to another commit
//   pending_changes.hpp     what changed in the worktree since the last update
// Data flow: file events -> pending changes -> documents extracted into the
// overlay; queries read base and overlay as one `DiskIndex`.
// Thread safety: as below; pending changes carry their own lock.
//
// The in-memory index of one workspace: an opened disk index (the base) with
// an overlay of changed documents laid over it.
//
// Document numbers: the base's 0 .. B-1 unchanged, then overlay slot i as
// B + i. Slots are not reused; a replaced or deleted document's slot is
// cleared and its number then resolves to no path. Base documents that the
// overlay supersedes are listed in `stale_doc_ids` (ascending) and drop out
// of posting lists wherever the overlay holds a list for the key.
//
// Memory: a cleared slot's postings stay in the overlay's lists until an
// update finds that they outnumber the live slots' postings (by more than a
// small floor); it then compacts the overlay: cleared slots, their postings
// and definitions go, and the live slots are renumbered in order. An
// overlay edited without end so holds at most about twice what its live
// documents need. Numbers change only inside `update`, which has the index
// to itself.
//
// Thread safety: queries (the DiskIndex operations) and `add_documents` may
// run on any number of threads at once. Operations that change the overlay's
// bookkeeping (`update`, `reset_to_commit`, the setters) need the index
// exclusively; the caller holds a reader/writer lock around it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ngram_index/definition_index.hpp"
#include "ngram_index/disk_index.hpp"
#include "git_access/git_oid.hpp"
#include "index_build/index_worker_pool.hpp"
#include "index_build/memory_index_postings.hpp"
#include "index_build/path_filter.hpp"
#include "overlay_index/pending_changes.hpp"

namespace varno {

struct DocumentOutcome;

// Gives document paths 16-bit symbols: the n-th distinct text gets n, so 0
// is never handed out and at most 65,535 texts fit.
//
// Thread safety: none of its own (written only under exclusive use).
class PathInterner {
 public:
  using Symbol = std::uint16_t;
  static constexpr std::size_t kMaxSymbols = 65535;

  // The symbol of `text`, a new one when unknown; none when the interner is
  // full and `text` is new.
  std::optional<Symbol> get_or_intern(std::string_view text);
  std::optional<Symbol> get(std::string_view text) const;
  // None for 0 and for symbols past the last text.
  std::optional<std::string_view> resolve(Symbol symbol) const;
  std::size_t size() const { return texts_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<std::unique_ptr<const std::string>> texts_;  // symbol n at n-1
  std::unordered_map<std::string_view, Symbol, Hash, std::equal_to<>> symbols_;
};

// The error of an insertion pass that reached its limit on pending
// documents: the number of change records handed to the pass.
struct PendingLimitError {
  std::uint64_t documents = 0;
  // "index is too large to fit in memory ({} documents)"
  std::string message() const;
};

// A posting list over an owned, ascending vector.
class VectorPostingList final : public PostingList {
 public:
  explicit VectorPostingList(std::vector<DocId> values) : values_(std::move(values)) {}
  std::optional<DocId> next() override;
  std::size_t advance_by(std::size_t n) override;
  std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override {
    return {values_.size() - pos_, values_.size() - pos_};
  }
  std::size_t remaining_bound() const override { return values_.size() - pos_; }

 private:
  std::vector<DocId> values_;
  std::size_t pos_ = 0;
};

// A worktree document that could not be read (opened, examined or read to
// its end): it is left out of the overlay until its path changes again.
struct UnreadDocument {
  std::string path;
  std::string error;
};

class Index final : public DiskIndex {
 public:
  using Symbol = PathInterner::Symbol;
  // One document to add: its path's symbol and its overlay slot.
  using Item = std::pair<Symbol, std::uint32_t>;

  // An empty overlay over `base`. `root` is the workspace root: worktree
  // documents are read from root/path, and bare mode opens the repository
  // there.
  Index(std::filesystem::path root, DiskIndexPtr base, std::optional<IndexPathFilters> path_filters);
  ~Index() override;

  // --- DiskIndex
  const NgramHasher& hasher() const override { return base_->hasher(); }
  bool contains_all_ngrams(std::span<const NgramKey> keys) const override;
  CommitSha commit_id() const override;
  bool is_modified() const override { return modified_; }
  std::uint32_t document_count() const override;
  std::expected<PostingListPtr, IndexError> posting_list(NgramKey key) const override;
  std::optional<std::string_view> document_path(DocId doc) const override;
  std::optional<DocId> doc_id_of(std::string_view path) const override;
  std::unique_ptr<DocumentIterator> documents() const override;
  std::vector<NgramKey> ngram_keys() const override { return base_->ngram_keys(); }
  bool has_definitions() const override;
  bool is_definition_file_open() const override;
  // Overlay records first (ordered by document, then position), then the
  // base's, leaving out superseded base documents.
  std::expected<std::vector<DefinitionOccurrence>, IndexError> find_definitions(std::string_view name,
                                                                                std::size_t limit) const override;
  std::expected<std::vector<DefinitionOccurrence>, IndexError> find_definitions_in_document(
      std::string_view name, DocId doc, std::size_t limit) const override;
  std::optional<CommitSha> recorded_commit_id() const override;
  bool is_bare() const override { return bare_head_.has_value(); }

  // --- Overlay

  // Indexes each item's document under its slot on `pool`; returns how
  // many were added (the others did not qualify or could not be read).
  // Never fails.
  std::size_t add_documents(IndexWorkerPool& pool, std::span<const Item> items);

  // Adds the pending worktree changes on top of the overlay (exclusive
  // use). Deleted paths hide their documents; created and modified ones get
  // new slots and are indexed. Returns the number of documents added.
  std::expected<std::size_t, PendingLimitError> update(const PendingMap& pending, IndexWorkerPool& pool,
                                                       std::optional<std::size_t> limit);

  // The documents that could not be read since the last call (any thread).
  std::vector<UnreadDocument> take_unread_documents();

  const DiskIndex& base() const { return *base_; }
  const std::filesystem::path& root() const { return root_; }
  const std::optional<IndexPathFilters>& path_filters() const { return path_filters_; }
  std::span<const DocId> stale_doc_ids() const { return stale_doc_ids_; }
  std::span<const Symbol> overlay_docs() const { return overlay_docs_; }
  const PathInterner& paths() const { return paths_; }
  const NgramPostingMap& overlay_ngrams() const { return overlay_ngrams_; }
  // The overlay's definitions (numbered by slot) and their mutex; null when
  // the base keeps none.
  DefinitionIndex* definitions() { return definitions_.get(); }
  std::mutex& definitions_mutex() { return definitions_mutex_; }

  const std::optional<CommitSha>& commit_override() const { return commit_override_; }
  const std::optional<CommitSha>& recorded_commit_override() const { return recorded_commit_override_; }
  const std::optional<git::Oid>& bare_head() const { return bare_head_; }
  void set_bare_head(std::optional<git::Oid> head) { bare_head_ = head; }

 private:
  friend struct OverlayAccess;

  struct Worker;
  void add_document(std::atomic<std::size_t>& counter, Worker& worker, Symbol symbol, std::uint32_t slot);
  void add_bare_overlay(const git::Oid& head_tree, std::atomic<std::size_t>& counter, Worker& worker,
                        Symbol symbol, std::uint32_t slot);
  void log_outcome(const DocumentOutcome& outcome, std::string_view path, std::atomic<std::size_t>& counter);
  // Drops cleared slots with their postings and definitions when they hold
  // more than the live ones (exclusive use).
  void compact_if_sparse();

  std::filesystem::path root_;
  DiskIndexPtr base_;
  std::optional<IndexPathFilters> path_filters_;
  std::unique_ptr<DefinitionIndex> definitions_;
  mutable std::mutex definitions_mutex_;
  std::vector<DocId> stale_doc_ids_;
  PathInterner paths_;
  std::vector<Symbol> overlay_docs_;
  // The number of keys filed for each slot (written by the worker that
  // reads the slot's document), and their sums over the live and the
  // cleared slots that a compaction has not taken out yet.
  std::vector<std::uint32_t> slot_postings_;
  std::uint64_t live_postings_ = 0;
  std::uint64_t cleared_postings_ = 0;
  std::unordered_map<Symbol, std::uint32_t> overlay_slots_;
  NgramPostingMap overlay_ngrams_;
  std::optional<CommitSha> commit_override_;
  bool modified_ = false;
  std::optional<git::Oid> bare_head_;
  std::optional<CommitSha> recorded_commit_override_;
  std::mutex unread_mutex_;
  std::vector<UnreadDocument> unread_;
};

}  // namespace varno
