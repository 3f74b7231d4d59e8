#include "overlay_index/memory_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <tuple>

#include "base/log.hpp"
#include "memory_index_access.hpp"
#include "overlay_index/document_extraction.hpp"
#include "git_access/git_repository.hpp"
#include "git_access/repository_info.hpp"

namespace varno {

namespace {
constexpr std::string_view kTarget = "varno::index";
}  // namespace

// ---------------------------------------------------------------------------
// PathInterner

std::optional<PathInterner::Symbol> PathInterner::get_or_intern(std::string_view text) {
  if (auto it = symbols_.find(text); it != symbols_.end()) return it->second;
  if (texts_.size() >= kMaxSymbols) return std::nullopt;
  texts_.push_back(std::make_unique<const std::string>(text));
  const auto symbol = static_cast<Symbol>(texts_.size());
  symbols_.emplace(*texts_.back(), symbol);
  return symbol;
}

std::optional<PathInterner::Symbol> PathInterner::get(std::string_view text) const {
  if (auto it = symbols_.find(text); it != symbols_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string_view> PathInterner::resolve(Symbol symbol) const {
  if (symbol == 0 || symbol > texts_.size()) return std::nullopt;
  return std::string_view(*texts_[symbol - 1]);
}

std::string PendingLimitError::message() const {
  return fmt::format("index is too large to fit in memory ({} documents)", documents);
}

// ---------------------------------------------------------------------------
// VectorPostingList

std::optional<DocId> VectorPostingList::next() {
  if (pos_ >= values_.size()) return std::nullopt;
  return values_[pos_++];
}

std::size_t VectorPostingList::advance_by(std::size_t n) {
  const std::size_t left = values_.size() - pos_;
  const std::size_t step = std::min(n, left);
  pos_ += step;
  return n - step;
}

// ---------------------------------------------------------------------------
// Index: DiskIndex answers

Index::Index(std::filesystem::path root, DiskIndexPtr base, std::optional<IndexPathFilters> path_filters)
    : root_(std::move(root)),
      base_(std::move(base)),
      path_filters_(std::move(path_filters)),
      overlay_ngrams_(base_->hasher().clone_boxed()) {
  if (base_->has_definitions()) definitions_ = std::make_unique<DefinitionIndex>();
}

Index::~Index() = default;

bool Index::contains_all_ngrams(std::span<const NgramKey> keys) const {
  if (base_->contains_all_ngrams(keys)) return true;
  std::vector<NgramKey> not_in_overlay;
  for (NgramKey key : keys)
    if (!overlay_ngrams_.contains(key)) not_in_overlay.push_back(key);
  if (not_in_overlay.size() == keys.size()) return false;
  return base_->contains_all_ngrams(not_in_overlay);
}

CommitSha Index::commit_id() const { return commit_override_ ? *commit_override_ : base_->commit_id(); }

std::uint32_t Index::document_count() const {
  return base_->document_count() + static_cast<std::uint32_t>(overlay_docs_.size());
}

std::expected<PostingListPtr, IndexError> Index::posting_list(NgramKey key) const {
  auto overlay = overlay_ngrams_.get(key);
  auto base_list = base_->posting_list(key);
  if (!base_list) return std::unexpected(std::move(base_list.error()));
  const DocId b = base_->document_count();
  if (!overlay) {
    // Superseded base documents leave every list, not only those the overlay
    // also holds: a deleted file's old text must not come back, nor a
    // changed file twice.
    if (stale_doc_ids_.empty()) return std::move(*base_list);
    return std::make_unique<ChainedPostingList>(std::move(*base_list), std::make_unique<EmptyPostingList>(), b,
                                                std::span<const DocId>(stale_doc_ids_));
  }
  auto overlay_list = std::make_unique<VectorPostingList>(std::move(*overlay));
  if ((*base_list)->remaining_bound() == 0)
    return std::make_unique<OffsetPostingList>(std::move(overlay_list), b);
  return std::make_unique<ChainedPostingList>(std::move(*base_list), std::move(overlay_list), b,
                                              std::span<const DocId>(stale_doc_ids_));
}

std::optional<std::string_view> Index::document_path(DocId doc) const {
  const DocId b = base_->document_count();
  if (doc < b) return base_->document_path(doc);
  const std::size_t slot = doc - b;
  if (slot >= overlay_docs_.size()) return std::nullopt;
  return paths_.resolve(overlay_docs_[slot]);
}

std::optional<DocId> Index::doc_id_of(std::string_view path) const {
  if (auto symbol = paths_.get(path)) {
    auto it = overlay_slots_.find(*symbol);
    if (it == overlay_slots_.end()) return std::nullopt;
    return base_->document_count() + it->second;
  }
  return base_->doc_id_of(path);
}

namespace {

class OverlayDocumentIterator final : public DocumentIterator {
 public:
  explicit OverlayDocumentIterator(const Index& index)
      : index_(index), base_(index.base().documents()), b_(index.base().document_count()) {}

  std::optional<std::pair<DocId, std::string_view>> next() override {
    const auto stale = index_.stale_doc_ids();
    while (base_) {
      auto doc = base_->next();
      if (!doc) {
        base_.reset();
        break;
      }
      while (stale_pos_ < stale.size() && stale[stale_pos_] < doc->first) ++stale_pos_;
      if (stale_pos_ < stale.size() && stale[stale_pos_] == doc->first) continue;
      return doc;
    }
    const auto docs = index_.overlay_docs();
    while (slot_ < docs.size()) {
      const std::uint32_t slot = slot_++;
      if (auto path = index_.paths().resolve(docs[slot])) return std::pair{b_ + slot, *path};
    }
    return std::nullopt;
  }

 private:
  const Index& index_;
  std::unique_ptr<DocumentIterator> base_;
  DocId b_;
  std::size_t stale_pos_ = 0;
  std::uint32_t slot_ = 0;
};

}  // namespace

std::unique_ptr<DocumentIterator> Index::documents() const {
  return std::make_unique<OverlayDocumentIterator>(*this);
}

bool Index::has_definitions() const { return definitions_ != nullptr && base_->has_definitions(); }

bool Index::is_definition_file_open() const {
  return definitions_ != nullptr && base_->is_definition_file_open();
}

std::optional<CommitSha> Index::recorded_commit_id() const {
  if (recorded_commit_override_) return recorded_commit_override_;
  return base_->recorded_commit_id();
}

// ---------------------------------------------------------------------------
// Index: adding documents

struct Index::Worker {
  std::vector<NgramKey> scratch;
  DefinitionParserCache cache;
  // Bare mode only: this thread's repository and the head tree in it.
  git::Repository repository;
  git::Tree tree;
  bool tree_failed = false;
};

std::size_t Index::add_documents(IndexWorkerPool& pool, std::span<const Item> items) {
  std::atomic<std::size_t> counter{0};
  if (items.empty()) return 0;
  // Each item's postings are counted once its document is read; a slot
  // cleared before that (a path listed twice) counts as cleared.
  struct CountOnExit {
    Index& index;
    std::span<const Item> items;
    ~CountOnExit() {
      for (const auto& [symbol, slot] : items) {
        const std::uint64_t filed = index.slot_postings_[slot];
        if (index.overlay_docs_[slot] != 0) index.live_postings_ += filed;
        else index.cleared_postings_ += filed;
      }
    }
  } count_on_exit{*this, items};

  if (!bare_head_) {
    const std::size_t threads = std::min({pool.thread_count(), available_parallelism(), items.size()});
    pool.for_each_index(
        items.size(), threads, [] { return Worker{}; },
        [&](Worker& worker, std::size_t i) { add_document(counter, worker, items[i].first, items[i].second); });
    return counter.load();
  }

  // Bare mode: documents come from the head commit's tree.
  git::Oid head_tree;
  {
    auto repository = git::open_repository(root_, git::RepoFiles::Objects);
    bool ok = false;
    if (repository) {
      if (auto tree = git::commit_tree_id(**repository, *bare_head_)) {
        head_tree = *tree;
        ok = true;
      }
    }
    if (!ok) {
      LOG_ERROR(kTarget, "failed to resolve head tree for bare overlay", {"head", bare_head_->hex()});
      return 0;
    }
  }
  const std::size_t threads = std::max<std::size_t>(1, pool.thread_count() / 2);
  pool.for_each_index(
      items.size(), threads,
      [&] {
        Worker worker;
        if (auto repository = git::open_repository(root_, git::RepoFiles::Objects)) worker.repository = std::move(*repository);
        return worker;
      },
      [&](Worker& worker, std::size_t i) {
        add_bare_overlay(head_tree, counter, worker, items[i].first, items[i].second);
      });
  return counter.load();
}

namespace {

// Cleared postings below this are left alone: compacting a small overlay
// again and again would cost more than the memory it frees.
constexpr std::uint64_t kCompactionFloor = std::uint64_t{1} << 14;

}  // namespace

void Index::compact_if_sparse() {
  if (cleared_postings_ <= live_postings_ + kCompactionFloor) return;
  const std::uint64_t cleared = cleared_postings_;
  const std::size_t slots_before = overlay_docs_.size();
  std::vector<DocId> numbers(overlay_docs_.size(), NgramPostingMap::kDroppedDocument);
  std::size_t kept = 0;
  for (std::size_t slot = 0; slot < overlay_docs_.size(); ++slot) {
    if (overlay_docs_[slot] == 0) continue;
    numbers[slot] = static_cast<DocId>(kept);
    overlay_docs_[kept] = overlay_docs_[slot];
    slot_postings_[kept] = slot_postings_[slot];
    ++kept;
  }
  overlay_docs_.resize(kept);
  overlay_docs_.shrink_to_fit();
  slot_postings_.resize(kept);
  slot_postings_.shrink_to_fit();
  for (auto& [symbol, slot] : overlay_slots_) slot = numbers[slot];
  live_postings_ = overlay_ngrams_.renumber(numbers);
  cleared_postings_ = 0;
  if (definitions_) {
    std::lock_guard lock(definitions_mutex_);
    definitions_->renumber_documents(numbers, NgramPostingMap::kDroppedDocument);
  }
  // A path deleted and created again lists its base document once more
  // each time.
  stale_doc_ids_.erase(std::unique(stale_doc_ids_.begin(), stale_doc_ids_.end()), stale_doc_ids_.end());
  stale_doc_ids_.shrink_to_fit();
  LOG_DEBUG(kTarget, "compacted overlay", {"slots_before", slots_before}, {"slots_after", kept},
            {"cleared_postings", cleared}, {"live_postings", live_postings_});
}

std::vector<UnreadDocument> Index::take_unread_documents() {
  std::lock_guard lock(unread_mutex_);
  return std::exchange(unread_, {});
}

void Index::log_outcome(const DocumentOutcome& outcome, std::string_view path, std::atomic<std::size_t>& counter) {
  switch (outcome.kind) {
    case DocumentOutcome::Kind::Added:
      counter.fetch_add(1, std::memory_order_relaxed);
      break;
    case DocumentOutcome::Kind::NotAdded:
      LOG_TRACE(kTarget, "skipping document (too large)", {"path", path});
      break;
    case DocumentOutcome::Kind::Error:
      LOG_TRACE(kTarget, "failed to index document", {"err", outcome.error->to_string()}, {"path", path});
      if (outcome.error->kind() == IndexError::Kind::Io) {
        std::lock_guard lock(unread_mutex_);
        unread_.push_back({std::string(path), outcome.error->to_string()});
      }
      break;
  }
}

void Index::add_document(std::atomic<std::size_t>& counter, Worker& worker, Symbol symbol, std::uint32_t slot) {
  const auto path = paths_.resolve(symbol);
  if (!path) {
    LOG_ERROR(kTarget, "failed to resolve symbol path", {"symbol_path", symbol});
    return;
  }
  LOG_TRACE(kTarget, "adding document", {"doc_id", slot}, {"path", *path});
  const auto outcome = extract_document(*this, worker.scratch, worker.cache, *path, slot, nullptr, nullptr);
  log_outcome(outcome, *path, counter);
}

void Index::add_bare_overlay(const git::Oid& head_tree, std::atomic<std::size_t>& counter, Worker& worker,
                             Symbol symbol, std::uint32_t slot) {
  if (!worker.repository) {
    LOG_ERROR(kTarget, "failed to open repository for bare overlay");
    return;
  }
  if (!worker.tree && !worker.tree_failed) {
    if (auto tree = git::lookup_tree(*worker.repository, head_tree)) worker.tree = std::move(*tree);
    else worker.tree_failed = true;
  }
  if (!worker.tree) {
    LOG_ERROR(kTarget, "failed to find head tree for bare overlay", {"tree_id", head_tree.hex()});
    return;
  }
  const auto path = paths_.resolve(symbol);
  if (!path) {
    LOG_ERROR(kTarget, "failed to resolve symbol path", {"symbol_path", symbol});
    return;
  }
  LOG_TRACE(kTarget, "adding document (bare)", {"doc_id", slot}, {"path", *path});
  const auto outcome =
      extract_document(*this, worker.scratch, worker.cache, *path, slot, worker.repository.get(), worker.tree.get());
  log_outcome(outcome, *path, counter);
}

}  // namespace varno
