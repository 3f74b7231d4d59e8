#include "index_build/index_builder.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "ngram_index/definition_sidecar.hpp"
#include "ngram_index/index_writer.hpp"
#include "git_access/repo_access.hpp"
#include "git_access/tree_walk.hpp"
#include "git_access/tree_walk_workers.hpp"
#include "index_build/definition_extraction.hpp"
#include "blob_read_gate.hpp"
#include "ordered_parallel.hpp"
#include "index_build/spill_build.hpp"
#include "git_access/repository_info.hpp"

namespace varno {

namespace {

constexpr std::string_view kTarget = "varno::index_builder";
// Batches written between returns of freed pages to the system.
constexpr std::size_t kTrimEvery = 256;

std::string repository_label(git_repository& repository) {
  return git::worktree_dir(repository).value_or(git::git_dir(repository)).string();
}

// One shard of the map drained into one batch of encoded records, freeing
// the shard's lists as it goes.
void encode_shard(NgramPostingMap& map, std::size_t shard, EncodedPostingBatch& batch) {
  batch.clear();
  map.drain_shard(shard, [&](NgramKey key, std::span<DocId> values) { batch.add(key, values); });
}

}  // namespace

struct IndexBuilder::WorkerState {
  WorkerState(NgramPostingMap& ngrams, SpillableIndex* store) : postings(ngrams) {
    if (store != nullptr) filer.emplace(*store);
  }
  // Declared first so that they are flushed last, after nothing else needs them.
  NgramPostingMap::AppendBuffer postings;
  std::optional<SpillableIndex::Filer> filer;
  git::Repository repository;
  git::Odb odb;
  std::vector<NgramKey> scratch;
  DefinitionParserCache cache;
  std::string full_path;
};

struct IndexBuilder::Context {
  NgramPostingMap& ngrams;
  SpillableIndex* store;
  git_repository& shared;
  std::optional<std::string> prefix;
  const BuildFileFilter& filter;
  std::atomic<std::size_t> count{0};
  BuildReadGates reads{git::DeltaBases::open(shared)};

  WorkerState make_worker() const {
    WorkerState state(ngrams, store);
    if (auto repository = git::reopen_repository(shared)) {
      if (auto odb = git::open_object_database(**repository)) state.odb = std::move(*odb);
      state.repository = std::move(*repository);
    }
    return state;
  }
};

IndexBuilder::IndexBuilder(const git::Oid& commit_id, std::unique_ptr<NgramHasher> hasher, bool with_definitions,
                           std::size_t max_threads)
    : commit_id_(commit_id), ngrams_(std::move(hasher)), max_threads_(max_threads) {
  if (with_definitions) definitions_ = std::make_unique<DefinitionIndex>();
}

IndexBuilder::~IndexBuilder() = default;

git::GitResult<std::size_t> IndexBuilder::build_with_git(git_repository& repository, const BuildFileFilter& filter,
                                                         IndexWorkerPool& pool) {
  const std::string repo = repository_label(repository);
  base::log::Span span(kTarget, "build_with_git", {{"repo", repo}});
  return build_from_repo(repository, commit_id_, std::nullopt, filter, pool);
}

git::GitResult<std::size_t> IndexBuilder::index_submodule(git_repository& submodule, const git::Oid& submodule_commit,
                                                          std::string_view prefix, const BuildFileFilter& filter,
                                                          IndexWorkerPool& pool) {
  const std::string repo = repository_label(submodule);
  const std::string commit = submodule_commit.hex();
  base::log::Span span(kTarget, "index_submodule",
                       {{"submodule_repo", repo}, {"submodule_commit", commit}, {"path_prefix", prefix}});
  return build_from_repo(submodule, submodule_commit, prefix, filter, pool);
}

git::GitResult<std::size_t> IndexBuilder::build_from_repo(git_repository& repository, const git::Oid& commit,
                                                          std::optional<std::string_view> prefix,
                                                          const BuildFileFilter& filter, IndexWorkerPool& pool) {
  const std::string repo = repository_label(repository);
  const std::string commit_hex = commit.hex();
  base::log::Span span(kTarget, "build_from_repo",
                       {{"repo", repo}, {"commit_sha", commit_hex}, {"path_prefix", prefix.value_or("")}});

  Context context{ngrams_, spill_.get(), repository, prefix ? std::optional<std::string>(*prefix) : std::nullopt, filter};

  if (max_threads_ == 0) {
    // Marks the task hand-off for the thread sanitizer: the workers start
    // after this point and end before the walk returns.
    struct Consumer {
      IndexBuilder* builder;
      Context* context;
      WorkerState state;
      Consumer(IndexBuilder* b, Context* c) : builder(b), context(c), state((detail::receive(c), c->make_worker())) {}
      Consumer(Consumer&&) = default;
      ~Consumer() { detail::publish(&context->count); }
      void operator()(git::TreeFileEntry&& entry) { builder->index_file_during_build(*context, state, entry.path, entry.id); }
    };
    encode_threads_ = std::max(encode_threads_, pool.thread_count());
    detail::publish(&context);
    auto walked = git::walk_tree_with_workers(repository, commit, pool.arena(), [&] { return Consumer(this, &context); });
    detail::receive(&context.count);
    if (!walked) return std::unexpected(std::move(walked.error()));
    return context.count.load();
  }

  auto entries = git::list_tree_files(repository, commit);
  if (!entries) return std::unexpected(std::move(entries.error()));
  const std::size_t threads =
      std::min({max_threads_, pool.thread_count(), available_parallelism(), std::max<std::size_t>(1, entries->size())});
  encode_threads_ = std::max(encode_threads_, threads);
  pool.for_each_index(
      entries->size(), threads, [&] { return context.make_worker(); },
      [&](WorkerState& state, std::size_t i) {
        const auto& entry = (*entries)[i];
        index_file_during_build(context, state, entry.path, entry.id);
      });
  return context.count.load();
}

void IndexBuilder::index_file_during_build(Context& context, WorkerState& worker, const std::string& entry_path,
                                           const git::Oid& id) {
  std::string_view full_path = entry_path;
  if (context.prefix) {
    worker.full_path = *context.prefix;
    if (!worker.full_path.ends_with('/')) worker.full_path += '/';
    worker.full_path += entry_path;
    full_path = worker.full_path;
  }

  if (!context.filter(full_path)) {
    LOG_TRACE(kTarget, "skip file during build", {"final_path", full_path});
    return;
  }
  LOG_TRACE(kTarget, "index file during build", {"final_path", full_path});
  context.count.fetch_add(1, std::memory_order_relaxed);

  if (!worker.odb || spill_failed_.load(std::memory_order_acquire) || (spill_ && spill_->failed())) return;
  // A submodule entry's commit is usually not in this repository: skipped
  // as unreadable.
  BlobReadGate::Admission admission;
  auto blob = context.reads.read(*worker.odb, id, admission);
  if (!blob || !*blob) return;
  const std::string_view text = (*blob)->bytes();
  if (!base::is_valid_utf8(text) || !base::is_valid_utf8(full_path)) return;

  const auto doc = register_document(text, worker.scratch, full_path, &worker.postings,
                                     worker.filer ? &*worker.filer : nullptr);
  release_large_scratch(worker.scratch);
  if (doc && definitions_) {
    // Parsed outside the lock, so that workers parse at once.
    auto extracted = extract_document_definitions(worker.cache, full_path, text);
    std::lock_guard lock(definitions_mutex_);
    definitions_->add_definitions(std::move(extracted), *doc);
  }
}

std::optional<DocId> IndexBuilder::insert_document_ngrams(std::string_view text, std::vector<NgramKey>& scratch,
                                                          std::string_view path) {
  return register_document(text, scratch, path, nullptr, nullptr);
}

std::optional<DocId> IndexBuilder::register_document(std::string_view text, std::vector<NgramKey>& scratch,
                                                     std::string_view path, NgramPostingMap::AppendBuffer* buffer,
                                                     SpillableIndex::Filer* filer) {
  if (!ngrams_.document_keys(text, scratch)) return std::nullopt;
  DocId doc;
  {
    std::lock_guard lock(documents_mutex_);
    doc = static_cast<DocId>(documents_.size());
    documents_.emplace_back(path);
  }
  if (spill_) {
    auto filed = filer != nullptr ? filer->file(doc, scratch) : spill_->insert_postings(doc, scratch);
    if (!filed) fail_spill(std::move(filed.error()));
  } else if (buffer != nullptr) {
    buffer->append(scratch, doc);
  } else {
    ngrams_.append(scratch, doc);
  }
  return doc;
}

void IndexBuilder::file_postings_into(std::unique_ptr<SpillableIndex> store) { spill_ = std::move(store); }

void IndexBuilder::fail_spill(IndexError error) {
  std::lock_guard lock(spill_error_mutex_);
  if (!spill_error_) spill_error_ = std::move(error);
  spill_failed_.store(true, std::memory_order_release);
}

std::expected<DiskIndexPath, IndexError> IndexBuilder::serialize(const std::filesystem::path& output_dir,
                                                                 std::uint64_t git_commit_revision) && {
  const std::string output = output_dir.string();
  base::log::Span span(kTarget, "serialize", {{"output_path", output}, {"git_commit_revision", git_commit_revision}});
  return std::move(*this).serialize_with_parent(output_dir, git_commit_revision, std::nullopt);
}

std::expected<DiskIndexPath, IndexError> IndexBuilder::serialize_with_parent(
    const std::filesystem::path& output_dir, std::uint64_t git_commit_revision,
    std::optional<std::pair<CommitSha, std::vector<DocId>>> parent) && {
  const std::string output = output_dir.string();
  base::log::Span span(kTarget, "serialize_with_parent",
                       {{"output_path", output}, {"git_commit_revision", git_commit_revision}});

  StreamingIndexInput input;
  input.output_dir = output_dir;
  input.commit_sha = commit_id_.bytes;
  input.commit_git_revision = git_commit_revision;
  input.documents = documents_;
  input.hasher_id = ngrams_.hasher().id();
  if (parent) {
    input.parent_sha = parent->first;
    input.stale_doc_ids = parent->second;
  }

  DefinitionsSidecar sidecar;
  if (definitions_) {
    sidecar = definitions_sidecar(std::move(*definitions_));
    input.definitions = &sidecar;
  }

  if (spill_) return serialize_spilled(input);

  // Lists leave the map as they are encoded (shards on several threads,
  // handed to the writer in key order), so the build's postings are not
  // held twice.
  OrderedParallel<EncodedPostingBatch> encoder(
      NgramPostingMap::shard_count(), std::min(encode_threads_, available_parallelism()),
      [this](std::size_t shard, EncodedPostingBatch& batch) { encode_shard(ngrams_, shard, batch); });
  std::size_t batches = 0;
  input.ngram_count_hint = ngrams_.key_count_bound();
  input.encoded_ngrams = [&](EncodedPostingBatch& batch) -> std::expected<bool, IndexError> {
    if (!encoder.next(batch)) return false;
    // The drained lists are scattered over the heap: hand the pages they
    // leave free back to the system as the drain goes, rather than keep
    // them beside what the writer allocates.
    if (++batches % kTrimEvery == 0) ::malloc_trim(0);
    return true;
  };
  auto written = serialize_streaming_with_parent(input);
  if (!written) return std::unexpected(std::move(written.error()).context("failed to serialize index"));
  return written;
}

std::expected<DiskIndexPath, IndexError> IndexBuilder::serialize_spilled(StreamingIndexInput& input) {
  // A failed spill lost postings: nothing may be published.
  if (spill_error_) return std::unexpected(std::move(*spill_error_).context("failed to serialize index"));
  return write_spilled_index(std::move(spill_), input);
}

}  // namespace varno
