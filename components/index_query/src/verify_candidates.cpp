#include "index_query/verify_candidates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tbb/task_group.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/log.hpp"
#include "base/open_beneath.hpp"
#include "base/path.hpp"
#include "git_access/repo_access.hpp"

namespace varno {

namespace {

constexpr const char* kTarget = "varno::query";
constexpr std::size_t kChunk = 32;

void search_blob(const SearchContext& context, VerifyWorker& worker, const std::string& record_path,
                 const std::string& bytes) {
  JsonMatchSink sink(record_path, *context.matcher, context.sink, worker.positions);
  worker.searcher.search_bytes(bytes, sink);
}

// Shared candidate sequence: a take is one pull of up to kChunk ids. Paths
// are resolved by the worker, outside the lock, so that workers wait on
// each other only for the ids.
class SharedCandidates {
 public:
  explicit SharedCandidates(CandidateSequence next) : next_(std::move(next)) {}

  // Fills `chunk` with the next ids; empty when none are left.
  void take(std::vector<DocId>& chunk) {
    chunk.clear();
    std::lock_guard lock(mutex_);
    while (!exhausted_ && chunk.size() < kChunk) {
      std::optional<DocId> id = next_();
      if (!id) {
        exhausted_ = true;
        break;
      }
      chunk.push_back(*id);
    }
  }

  void stop() {
    std::lock_guard lock(mutex_);
    exhausted_ = true;
  }

 private:
  std::mutex mutex_;
  CandidateSequence next_;
  bool exhausted_ = false;
};

class GitBlobHandle : public BlobHandle {
 public:
  explicit GitBlobHandle(git::ThreadRepository handle) : handle_(std::move(handle)) {}
  std::optional<std::string> read_blob_at(const std::string& relative_path) override {
    std::optional<git::TreeEntryInfo> entry = git::lookup_tree_entry(handle_, relative_path);
    if (!entry) return std::nullopt;
    return git::read_blob(handle_, entry->id, relative_path);
  }

 private:
  git::ThreadRepository handle_;
};

// `root / relative` as a string, without splitting either into components
// (this runs once per candidate).
std::string joined_path(const std::string& root, const std::string& relative) {
  if (!relative.empty() && relative.front() == '/') return relative;
  std::string out;
  out.reserve(root.size() + 1 + relative.size());
  out = root;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += relative;
  return out;
}

}  // namespace

std::unique_ptr<BlobHandle> GitBlobSource::open_for_thread() const {
  std::optional<git::ThreadRepository> handle = git::thread_repository(shared_, path_, commit_);
  if (!handle) return nullptr;
  return std::make_unique<GitBlobHandle>(std::move(*handle));
}

VerifyWorker::VerifyWorker(const SearchContext& context)
    : searcher(*context.matcher, context.searcher),
      repository(context.repository ? context.repository->open_for_thread() : nullptr),
      root(context.bare ? -1 : ::open(context.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

bool path_is_under(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

namespace {

// Searches what the workspace holds at `below` (relative to the root): a
// regular file's bytes, or a link's own text, as the index holds it. A link
// is never followed, at the end of the path or on the way: it may point out
// of the workspace or at a device. False when the workspace holds nothing
// there (nothing, or a path through a link), for the caller to try the
// indexed commit.
bool search_worktree_text(const SearchContext& context, VerifyWorker& worker, const std::string& below,
                          const std::string& full) {
  // Non-blocking, so that a path that became a FIFO cannot stall the worker;
  // only regular files are searched (a device could be endless).
  auto file = base::open_beneath(worker.root.get(), below, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!file && file.error() == ELOOP) {
    // A final link is searched by its text.
    std::expected<base::LinkText, int> link = base::read_link_beneath(worker.root.get(), below);
    // Gone meanwhile, or a link on the way: the commit may still hold it. Any
    // other failure ends this candidate only.
    if (!link) return link.error() != ELOOP && link.error() != ENOENT;
    LOG_TRACE(kTarget, "query search_path", {"full_path", full});
    std::optional<struct stat> metadata = link->status;
    JsonMatchSink sink(full, *context.matcher, context.sink, worker.positions, metadata);
    worker.searcher.search_bytes(link->text, sink);
    return true;
  }
  if (!file) return false;
  struct stat st{};
  if (fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    LOG_DEBUG(kTarget, "skip (not a regular file)", {"full_path", full});
    return true;
  }
  LOG_TRACE(kTarget, "query search_path", {"full_path", full});
  std::optional<struct stat> metadata = st;
  JsonMatchSink sink(full, *context.matcher, context.sink, worker.positions, metadata);
  // A read failure ends this candidate only.
  (void)worker.searcher.search_file(file->get(), st, sink);
  return true;
}

}  // namespace

void search_candidate(const SearchContext& context, VerifyWorker& worker, const std::string& relative_path,
                      const std::filesystem::path& full_path) {
  search_candidate(context, worker, relative_path, full_path.string());
}

void search_candidate(const SearchContext& context, VerifyWorker& worker, const std::string& relative_path,
                      const std::string& full) {
  if (context.bare) {
    std::optional<std::string> blob;
    if (worker.repository) blob = worker.repository->read_blob_at(relative_path);
    if (!blob) {
      LOG_DEBUG(kTarget, "skip (bare mode, no blob at indexed commit)", {"path", relative_path});
      return;
    }
    LOG_TRACE(kTarget, "query search_git_blob", {"path", relative_path});
    search_blob(context, worker, relative_path, *blob);
    return;
  }
  if (worker.root) {
    if (std::optional<std::string> below = base::path::strip_prefix(full, context.root.native())) {
      if (search_worktree_text(context, worker, *below, full)) return;
    }
  }
  if (worker.repository) {
    if (std::optional<std::string> blob = worker.repository->read_blob_at(relative_path)) {
      LOG_TRACE(kTarget, "query search_git_blob", {"path", relative_path});
      search_blob(context, worker, full, *blob);
      return;
    }
  }
  LOG_DEBUG(kTarget, "skip (not on disk and no blob)", {"full_path", full});
}

VerifyFlow verify_candidate(const SearchContext& context, VerifyWorker& worker, const std::string& relative_path) {
  if (context.sink.target->is_full()) return VerifyFlow::Stop;
  if (context.filter && context.filter->skips(relative_path)) {
    LOG_TRACE(kTarget, "skip", {"path", relative_path});
    return VerifyFlow::Continue;
  }
  if (context.sub_path) {
    std::filesystem::path full_path = context.root / relative_path;
    if (!path_is_under(full_path, *context.sub_path)) return VerifyFlow::Continue;
    search_candidate(context, worker, relative_path, full_path.string());
    return VerifyFlow::Continue;
  }
  search_candidate(context, worker, relative_path, joined_path(context.root.native(), relative_path));
  return VerifyFlow::Continue;
}

std::expected<void, std::string> verify_candidates(CandidateSequence candidates, const CandidatePaths& index,
                                                   const SearchContext& context, std::uint64_t max_threads,
                                                   tbb::task_arena& pool) {
  std::uint64_t workers = static_cast<std::uint64_t>(std::max(1, pool.max_concurrency()));
  workers = std::max<std::uint64_t>(1, std::min(workers, max_threads));
  SharedCandidates shared(std::move(candidates));
  std::mutex failure_mutex;
  std::optional<std::string> failure;
  auto fail = [&](std::string text) {
    {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::move(text);
    }
    shared.stop();
  };

  auto work = [&] {
    try {
      VerifyWorker worker(context);
      std::vector<DocId> chunk;
      chunk.reserve(kChunk);
      while (true) {
        shared.take(chunk);
        if (chunk.empty()) return;
        for (DocId id : chunk) {
          std::optional<std::string> path = index.document_path(id);
          if (!path) continue;
          if (verify_candidate(context, worker, *path) == VerifyFlow::Stop) {
            shared.stop();
            return;
          }
        }
      }
    } catch (const std::exception& e) {
      // Nothing may escape a pool thread: the search stops and reports it.
      LOG_ERROR(kTarget, "candidate verification failed", {"error", e.what()});
      fail(e.what());
    } catch (...) {
      LOG_ERROR(kTarget, "candidate verification failed");
      fail("candidate verification failed");
    }
  };

  if (workers == 1) {
    pool.execute(work);
  } else {
    pool.execute([&] {
      tbb::task_group group;
      for (std::uint64_t i = 0; i < workers; ++i) group.run(work);
      group.wait();
    });
  }
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace varno
