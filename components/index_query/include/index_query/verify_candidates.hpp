// Candidate verification: runs the query's line matcher over each candidate
// document's current text (the worktree file, or the blob of the indexed
// commit when the file is gone or in bare mode) in parallel, delivering every
// matching and context line to the query's record target. Stops as soon as
// the target is full.
//
// The index, repository and filters are reached through the small interfaces
// below so that verification does not depend on how they are stored. All of
// them are read concurrently by the workers and must be thread-safe for
// reading; the caller keeps them alive (and the index locked) for the call.
#pragma once

#include <expected>

#include <tbb/task_arena.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/file.hpp"
#include "git_access/git_oid.hpp"
#include "ngram_index/index_format.hpp"
#include "index_query/records.hpp"
#include "regex_engine/regex_matcher.hpp"
#include "index_query/verify_searcher.hpp"

struct git_repository;

namespace varno {



// Maps a candidate to its path relative to the workspace root.
// `document_path` is called from every verification worker at once.
class CandidatePaths {
 public:
  virtual ~CandidatePaths() = default;
  virtual std::optional<std::string> document_path(DocId id) const = 0;
};

// One worker's view of the indexed commit: reads the blob at a relative path.
class BlobHandle {
 public:
  virtual ~BlobHandle() = default;
  // The blob's bytes, or none when the commit has no such file or the blob is
  // too large to search.
  virtual std::optional<std::string> read_blob_at(const std::string& relative_path) = 0;
};

// Opens one `BlobHandle` per worker thread.
class BlobSource {
 public:
  virtual ~BlobSource() = default;
  virtual std::unique_ptr<BlobHandle> open_for_thread() const = 0;
};

// Blobs of one commit of a git repository: each worker derives its own
// handle from the shared repository (or opens `path` when there is none).
class GitBlobSource : public BlobSource {
 public:
  GitBlobSource(git_repository* shared, std::filesystem::path path, git::Oid commit)
      : shared_(shared), path_(std::move(path)), commit_(commit) {}
  // Null when the repository or the commit's tree cannot be opened.
  std::unique_ptr<BlobHandle> open_for_thread() const override;

 private:
  git_repository* shared_;
  std::filesystem::path path_;
  git::Oid commit_;
};

// The include/exclude matcher of a query.
class CandidateFilter {
 public:
  virtual ~CandidateFilter() = default;
  // True when the relative path (or one of its ancestors) is excluded, or not
  // included while includes exist.
  virtual bool skips(const std::string& relative_path) const = 0;
};

struct SearchContext {
  bool bare = false;                       // no worktree: read the indexed commit only
  SinkConfig sink;                         // per-file cut and the record target
  const LineMatcher* matcher = nullptr;
  SearcherConfig searcher;                 // context lines
  std::filesystem::path root;              // workspace root
  const CandidateFilter* filter = nullptr;  // optional
  std::optional<std::filesystem::path> sub_path;  // only files under it (full path)
  const BlobSource* repository = nullptr;  // optional
};

// Pulls the next candidate id, or none when the sequence is exhausted.
using CandidateSequence = std::function<std::optional<DocId>()>;

// Verifies every candidate with at most `max_threads` workers on `pool`.
// Records reach the target in the order the workers produce them. A worker
// that fails stops the search; its error text comes back, so a partial
// result is never taken for a complete one.
std::expected<void, std::string> verify_candidates(CandidateSequence candidates, const CandidatePaths& index, const SearchContext& context,
                       std::uint64_t max_threads, tbb::task_arena& pool);

// The per-thread state of a worker.
struct VerifyWorker {
  explicit VerifyWorker(const SearchContext& context);
  LineSearcher searcher;
  std::vector<MatchSpan> positions;
  std::unique_ptr<BlobHandle> repository;
  base::UniqueFd root;  // the workspace root, for opening below it (none in bare mode)
};

enum class VerifyFlow : std::uint8_t { Continue, Stop };

// Filters one candidate and searches it; Stop when the target is full.
VerifyFlow verify_candidate(const SearchContext& context, VerifyWorker& worker, const std::string& relative_path);

// Searches one candidate: the file at `full_path`, or its blob.
void search_candidate(const SearchContext& context, VerifyWorker& worker, const std::string& relative_path,
                      const std::filesystem::path& full_path);
void search_candidate(const SearchContext& context, VerifyWorker& worker, const std::string& relative_path,
                      const std::string& full_path);

// True when `path` is `base` or lies under it, compared component by component.
bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace varno
