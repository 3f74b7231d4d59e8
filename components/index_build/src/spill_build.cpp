#include "index_build/spill_build.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "blob_read_gate.hpp"
#include "git_access/blob.hpp"
#include "ngram_index/index_writer.hpp"
#include "git_access/repo_access.hpp"
#include "git_access/submodule_list.hpp"
#include "git_access/tree_walk_workers.hpp"
#include "git_access/worktree_status.hpp"
#include "git_access/repository_info.hpp"

namespace varno {

namespace {

IndexError from_git(const git::GitError& error) {
  if (error.io) return IndexError::io(error.io, error.text);
  return IndexError::other(error.text);
}

// Shared by the workers of one tree walk.
struct WalkContext {
  WalkContext(SpillableIndex& s, git_repository& r, std::optional<std::string> p, const ignore::IndexFileFilter& f)
      : store(s), shared(r), prefix(std::move(p)), filter(f), reads(git::DeltaBases::open(r)) {}
  SpillableIndex& store;
  git_repository& shared;
  std::optional<std::string> prefix;
  const ignore::IndexFileFilter& filter;
  std::atomic<std::uint64_t> accepted{0};
  // The first failed spill; once set, workers only drain the channel.
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::optional<IndexError> error;
  BuildReadGates reads;

  void fail(IndexError e) {
    std::lock_guard lock(error_mutex);
    if (!error) error = std::move(e);
    failed.store(true, std::memory_order_release);
  }
};

class FileWorker {
 public:
  explicit FileWorker(WalkContext& context) : context_(&context), filer_(context.store) {
    if (auto repository = git::reopen_repository(context.shared)) {
      if (auto odb = git::open_object_database(**repository)) odb_ = std::move(*odb);
      repository_ = std::move(*repository);
    }
  }

  void operator()(git::TreeFileEntry&& entry) {
    WalkContext& context = *context_;
    if (context.failed.load(std::memory_order_acquire) || context.store.failed()) return;
    std::string_view path = entry.path;
    if (context.prefix) {
      full_path_ = *context.prefix;
      if (!full_path_.ends_with('/')) full_path_ += '/';
      full_path_ += entry.path;
      path = full_path_;
    }
    if (!context.filter.accepts(path)) return;
    context.accepted.fetch_add(1, std::memory_order_relaxed);
    if (!odb_) return;

    BlobReadGate::Admission admission;
    auto blob = context.reads.read(*odb_, entry.id, admission);
    if (!blob || !*blob) return;
    const std::string_view text = (*blob)->bytes();
    if (!base::is_valid_utf8(text) || !base::is_valid_utf8(path)) return;
    auto inserted = context.store.insert_document_ngrams(text, scratch_, path, &filer_);
    if (!inserted) context.fail(std::move(inserted.error()));
  }

 private:
  WalkContext* context_;
  // Declared before the scratch so that its last run is handed over last.
  SpillableIndex::Filer filer_;
  git::Repository repository_;
  git::Odb odb_;
  std::vector<NgramKey> scratch_;
  std::string full_path_;
};

}  // namespace

namespace {

struct WalkOutcome {
  std::uint64_t accepted = 0;
  std::optional<IndexError> spill_error;
  git::GitResult<void> walk;
};

WalkOutcome walk_into_store(SpillableIndex& store, git_repository& repository, const git::Oid& commit,
                            std::optional<std::string_view> prefix, const ignore::IndexFileFilter& filter,
                            tbb::task_arena& pool) {
  WalkContext context(store, repository, prefix ? std::optional<std::string>(*prefix) : std::nullopt, filter);
  WalkOutcome outcome;
  outcome.walk = git::walk_tree_with_workers(repository, commit, pool, [&] { return FileWorker(context); });
  outcome.accepted = context.accepted.load();
  outcome.spill_error = std::move(context.error);
  return outcome;
}

}  // namespace

SpillBudget spill_budget(std::uint64_t process_limit, std::size_t threads) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  SpillBudget budget;
  budget.pack_mapped_limit = static_cast<std::size_t>(std::clamp(process_limit / 8, 8 * kMiB, 128 * kMiB));
  budget.pack_window = std::min<std::size_t>(32 * kMiB, budget.pack_mapped_limit / 4);
  // Each reading thread holds a blob, the delta bases it was inflated
  // from, its n-gram keys and their sort buffer, and its allocator keeps
  // some of what it freed; the writer and the merge hold their file
  // buffers.
  const std::uint64_t readers = 6 * std::uint64_t{git::MAX_FILE_LEN} * std::max<std::size_t>(threads, 1);
  const std::uint64_t reserved = budget.pack_mapped_limit + readers + 16 * kMiB;
  const std::uint64_t left = process_limit > reserved ? process_limit - reserved : 0;
  budget.store_limit = std::max(left / 2, kMinSpillMemoryLimit);
  return budget;
}

std::expected<std::uint64_t, IndexError> spill_build_from_repo(SpillableIndex& store, git_repository& repository,
                                                               const git::Oid& commit,
                                                               std::optional<std::string_view> prefix,
                                                               const ignore::IndexFileFilter& filter,
                                                               tbb::task_arena& pool) {
  auto outcome = walk_into_store(store, repository, commit, prefix, filter, pool);
  if (outcome.spill_error) return std::unexpected(std::move(*outcome.spill_error));
  if (!outcome.walk) return std::unexpected(from_git(outcome.walk.error()));
  return outcome.accepted;
}

std::expected<SpillBuildResult, IndexError> build_spilling_index(std::unique_ptr<SpillableIndex> store,
                                                                 git_repository& repository,
                                                                 const std::filesystem::path& worktree,
                                                                 const git::Oid& commit,
                                                                 const std::filesystem::path& cache_dir,
                                                                 const ignore::IndexFileFilter& filter,
                                                                 tbb::task_arena& pool) {
  auto main_count = spill_build_from_repo(*store, repository, commit, std::nullopt, filter, pool);
  if (!main_count) return std::unexpected(std::move(main_count.error()));
  std::uint64_t accepted = *main_count;

  if (auto ok = git::reject_truncated_git_index(git::git_dir(repository)); !ok)
    return std::unexpected(from_git(ok.error()));
  auto submodules = git::list_submodules(repository);
  if (!submodules) return std::unexpected(from_git(submodules.error()));
  for (const auto& submodule : *submodules) {
    auto opened = git::open_repository(worktree / submodule.path, git::RepoFiles::All);
    if (!opened) continue;
    // A submodule that cannot be walked is left out; a failed spill fails
    // the whole build.
    auto outcome = walk_into_store(*store, **opened, submodule.commit_id, submodule.path, filter, pool);
    if (outcome.spill_error) return std::unexpected(std::move(*outcome.spill_error));
    if (outcome.walk) accepted += outcome.accepted;
  }

  auto revision = git::count_commits_from(repository, commit.bytes);
  if (!revision) return std::unexpected(from_git(revision.error()));

  StreamingIndexInput input;
  input.output_dir = cache_dir;
  input.commit_sha = commit.bytes;
  input.commit_git_revision = *revision;
  auto written = write_spilled_index(std::move(store), input);
  if (!written) return std::unexpected(std::move(written.error()));
  return SpillBuildResult{accepted, std::move(*written)};
}

std::expected<DiskIndexPath, IndexError> write_spilled_index(std::unique_ptr<SpillableIndex> store,
                                                             StreamingIndexInput& input) {
  auto finished = SpillableIndex::into_merged_postings(std::move(store));
  if (!finished) return std::unexpected(std::move(finished.error()).context("failed to finalize index"));
  if (input.documents.empty()) input.documents = finished->documents;
  if (input.hasher_id.empty()) input.hasher_id = finished->hasher_id;
  input.encoded_ngrams = [&postings = finished->postings](EncodedPostingBatch& batch) {
    return postings.next_batch(batch);
  };
  auto written = serialize_streaming_with_parent(input);
  // The stream, and the spill directory with it, goes before the reply.
  { auto drop = std::move(finished->postings); }
  if (!written) return std::unexpected(std::move(written.error()).context("failed to serialize index"));
  return written;
}

}  // namespace varno
