// Component map (index_build): building a commit's index from git.
//   index_worker_pool.hpp     the worker threads builds run on
//   path_filter.hpp           which paths are indexed
//   memory_index_postings.hpp postings gathered in memory
//   index_builder.hpp         full in-memory build; index_controller.hpp
//                             drives it over a commit and its submodules
//   spillable_index.hpp, spill_build.hpp  memory-bounded build spilling to disk
//   definition_extraction.hpp definitions found with tree-sitter
//   build_reply.hpp           the build tool's one-line reply
// Data flow: git_access walks and reads blobs -> n-grams and definitions
// filed by workers -> ngram_index's writer puts the index on disk.
// Thread safety: one build call at a time per builder; each call runs its
// parallel part on the pool and returns when it is done.
//
// A full build of one commit's search index: every file of the commit's tree
// (and of any submodules, under their path prefix) is read from the object
// database, qualifying files get document numbers and their n-gram keys are
// filed, and `serialize` hands everything to the streaming index writer.
//
// Document numbers are given in the order workers register documents, so
// they differ from run to run; posting lists are sorted when written.
//
// Memory: by default every posting list stays in memory until it is
// written. A builder given a spilling store (`file_postings_into`) files
// its postings there instead: the store writes sorted segments to its
// directory whenever its limit is reached and merges them when the index
// is written, which writes the same index.
//
// Calling order: construct; `build_with_git`; any number of
// `index_submodule`; `serialize` (consumes the builder).
//
// Thread safety: one build call at a time; each call runs its own parallel
// part on the pool and blocks until it is done.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ngram_index/definition_index.hpp"
#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"
#include "ngram_index/index_dir.hpp"
#include "ngram_index/index_error.hpp"
#include "index_build/index_worker_pool.hpp"
#include "index_build/memory_index_postings.hpp"
#include "index_build/spillable_index.hpp"

namespace varno {

struct StreamingIndexInput;

class IndexBuilder {
 public:
  // `max_threads` 0: the tree walk feeds the workers through a bounded
  // channel; otherwise the walk lists the tree first and at most that many
  // threads read the files.
  IndexBuilder(const git::Oid& commit_id, std::unique_ptr<NgramHasher> hasher, bool with_definitions,
               std::size_t max_threads = 0);
  ~IndexBuilder();
  IndexBuilder(const IndexBuilder&) = delete;
  IndexBuilder& operator=(const IndexBuilder&) = delete;

  // Files the postings of every later document into `store` rather than
  // into the in-memory map (whose accessor then stays empty); documents
  // stay numbered by this builder. Call before the first build call. A
  // spill that fails fails `serialize` with its error.
  void file_postings_into(std::unique_ptr<SpillableIndex> store);

  // Indexes the builder's commit of `repository`. Returns the number of
  // entries the filter accepted (also those skipped later for size or
  // encoding), or the tree walk's error.
  git::GitResult<std::size_t> build_with_git(git_repository& repository, const BuildFileFilter& filter,
                                             IndexWorkerPool& pool);

  // The same for a submodule: its documents are recorded under `prefix`.
  git::GitResult<std::size_t> index_submodule(git_repository& submodule, const git::Oid& submodule_commit,
                                              std::string_view prefix, const BuildFileFilter& filter,
                                              IndexWorkerPool& pool);

  git::GitResult<std::size_t> build_from_repo(git_repository& repository, const git::Oid& commit,
                                              std::optional<std::string_view> prefix, const BuildFileFilter& filter,
                                              IndexWorkerPool& pool);

  // Applies the text rule to `text` and, when accepted, registers `path`
  // and files its keys; the new document's number.
  std::optional<DocId> insert_document_ngrams(std::string_view text, std::vector<NgramKey>& scratch,
                                              std::string_view path);

  // Writes and publishes the index in `output_dir` (the cache directory).
  // Writer errors carry the context "failed to serialize index".
  std::expected<DiskIndexPath, IndexError> serialize(const std::filesystem::path& output_dir,
                                                     std::uint64_t git_commit_revision) &&;

  // The same as a segment over `parent`: its commit and the parent
  // documents this index supersedes.
  std::expected<DiskIndexPath, IndexError> serialize_with_parent(
      const std::filesystem::path& output_dir, std::uint64_t git_commit_revision,
      std::optional<std::pair<CommitSha, std::vector<DocId>>> parent) &&;

  const git::Oid& commit_id() const { return commit_id_; }
  // Paths in document-number order. Not to be read during a build call.
  const std::vector<std::string>& documents() const { return documents_; }
  const NgramPostingMap& ngrams() const { return ngrams_; }
  bool has_definitions() const { return definitions_ != nullptr; }

 private:
  struct WorkerState;
  struct Context;
  std::optional<DocId> register_document(std::string_view text, std::vector<NgramKey>& scratch, std::string_view path,
                                         NgramPostingMap::AppendBuffer* buffer, SpillableIndex::Filer* filer);
  void index_file_during_build(Context& context, WorkerState& worker, const std::string& entry_path,
                               const git::Oid& id);

  std::expected<DiskIndexPath, IndexError> serialize_spilled(StreamingIndexInput& input);
  void fail_spill(IndexError error);

  git::Oid commit_id_;
  NgramPostingMap ngrams_;
  std::unique_ptr<SpillableIndex> spill_;
  std::atomic<bool> spill_failed_{false};
  std::mutex spill_error_mutex_;
  std::optional<IndexError> spill_error_;
  std::mutex documents_mutex_;
  std::vector<std::string> documents_;
  std::mutex definitions_mutex_;
  std::unique_ptr<DefinitionIndex> definitions_;
  std::size_t max_threads_;
  // Threads the last build used: serialization encodes on as many.
  std::size_t encode_threads_ = 1;
};

}  // namespace varno
