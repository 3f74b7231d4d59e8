#include "overlay_index/reset.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "base/log.hpp"
#include "memory_index_access.hpp"
#include "ngram_index/index_dir.hpp"

namespace varno {

namespace {

constexpr std::string_view kTarget = "varno::index";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

std::string limit_text(std::optional<std::size_t> limit) {
  return limit ? std::to_string(*limit) : std::string("none");
}

void empty_overlay(Index& index) {
  OverlayAccess overlay{index};
  overlay.ngrams().clear();
  overlay.clear_slots();
  overlay.overlay_slots().clear();
  overlay.paths() = PathInterner();
  // Base documents hidden by an earlier overlay are visible again in the
  // new one unless the new diff hides them.
  overlay.stale_doc_ids().clear();
  if (overlay.definitions()) {
    std::lock_guard lock(index.definitions_mutex());
    *overlay.definitions() = DefinitionIndex();
  }
}

}  // namespace

std::expected<std::vector<Index::Item>, PendingLimitError> insert_pending_documents(
    Index& index, std::span<const PendingDocument> changes, std::optional<std::size_t> limit) {
  const std::string limit_field = limit_text(limit);
  base::log::Span span(kTarget, "insert_pending_documents", {{"limit", limit_field}});
  OverlayAccess overlay{index};
  auto& stale = overlay.stale_doc_ids();
  struct SortOnExit {
    std::vector<DocId>& stale;
    ~SortOnExit() { std::sort(stale.begin(), stale.end()); }
  } sort_on_exit{stale};

  std::vector<Index::Item> batch;
  auto& slots = overlay.overlay_slots();
  const PendingLimitError limit_error{changes.size()};

  for (const PendingDocument& change : changes) {
    LOG_TRACE(kTarget, "processing document", {"changed_path", change.path},
              {"status", git::to_string(change.kind)});
    if (change.kind == git::TreeChangeKind::Deleted) {
      if (auto symbol = overlay.paths().get(change.path)) {
        if (auto it = slots.find(*symbol); it != slots.end()) {
          overlay.clear_slot(it->second);
          slots.erase(it);
        }
      }
      if (auto doc = index.base().doc_id_of(change.path)) stale.push_back(*doc);
      continue;
    }

    const auto symbol = overlay.paths().get_or_intern(change.path);
    if (!symbol) return std::unexpected(limit_error);
    const auto slot = overlay.add_slot(*symbol);
    if (auto it = slots.find(*symbol); it != slots.end()) {
      overlay.clear_slot(it->second);
      it->second = slot;
    } else {
      slots.emplace(*symbol, slot);
      if (auto doc = index.base().doc_id_of(change.path)) stale.push_back(*doc);
    }
    batch.emplace_back(*symbol, slot);
    if (limit && batch.size() >= *limit) return std::unexpected(limit_error);
  }
  return batch;
}

std::string ResetError::message() const {
  if (const auto* diff = std::get_if<git::GitError>(&error)) return diff->message();
  return std::get<PendingLimitError>(error).message();
}

std::expected<std::size_t, ResetError> reset_to_commit(Index& index, git_repository& repository,
                                                       const git::Oid& commit_id, IndexWorkerPool& pool,
                                                       std::optional<std::size_t> limit) {
  OverlayAccess overlay{index};
  empty_overlay(index);

  const DiskIndex& base = index.base();
  LOG_INFO(kTarget, "reset_to_commit", {"parent", to_hex(base.commit_id())}, {"commit_sha", commit_id.hex()});

  const CommitSha old = base.recorded_commit_id().value_or(base.commit_id());
  if (old == commit_id.bytes) {
    overlay.commit_override().reset();
    overlay.recorded_commit_override() = old;
    overlay.modified() = false;
    return 0;
  }
  if (overlay.bare_head()) overlay.bare_head() = commit_id;

  auto started = std::chrono::steady_clock::now();
  auto changes = git::diff_trees(repository, git::Oid{old}, commit_id);
  if (!changes) return std::unexpected(ResetError{std::move(changes.error())});
  LOG_INFO(kTarget, "found diff in trees", {"changed_files", changes->size()}, {"diff_trees_ms", elapsed_ms(started)});
  started = std::chrono::steady_clock::now();

  std::vector<PendingDocument> pending;
  pending.reserve(changes->size());
  for (const auto& change : *changes) pending.push_back({change.path, change.kind});
  auto batch = insert_pending_documents(index, pending, limit);
  if (!batch) return std::unexpected(ResetError{batch.error()});

  std::size_t added = 0;
  if (!batch->empty()) {
    LOG_INFO(kTarget, "adding new documents to the index", {"pending_documents", batch->size()});
    added = index.add_documents(pool, *batch);
  }
  LOG_INFO(kTarget, "indexed changed documents", {"inserted", added}, {"insert_documents_ms", elapsed_ms(started)});

  overlay.commit_override() = commit_id.bytes;
  overlay.recorded_commit_override() = commit_id.bytes;
  overlay.modified() = false;
  return added;
}

// ---------------------------------------------------------------------------

std::expected<std::size_t, PendingLimitError> Index::update(const PendingMap& pending, IndexWorkerPool& pool,
                                                            std::optional<std::size_t> limit) {
  const std::string limit_field = limit_text(limit);
  base::log::Span span(kTarget, "update", {{"pending_docs", pending.size()}, {"limit", limit_field}});
  LOG_INFO(kTarget, "update: loaded pending documents", {"pending_docs", pending.size()});

  std::vector<PendingDocument> changes;
  changes.reserve(pending.size());
  for (const auto& [path, event] : pending) {
    const auto kind = event.kind == FileEventKind::Deleted   ? git::TreeChangeKind::Deleted
                      : event.kind == FileEventKind::Created ? git::TreeChangeKind::Added
                                                             : git::TreeChangeKind::Modified;
    changes.push_back({path, kind});
  }
  auto batch = insert_pending_documents(*this, changes, limit);
  if (!batch) return std::unexpected(batch.error());
  if (batch->empty()) {
    compact_if_sparse();  // deletions clear slots too
    return 0;
  }
  LOG_INFO(kTarget, "adding new documents to the index", {"pending_documents", batch->size()});
  modified_ = true;
  const std::size_t added = add_documents(pool, *batch);
  compact_if_sparse();
  return added;
}

}  // namespace varno
