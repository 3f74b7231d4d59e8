// The files of a commit chain's later commits, listed on helper threads
// while the chain's caller walks the earlier ones.
//
// The chain is planned from its first commit, first parent by first parent,
// as the commits' stored text names them, in runs of consecutive commits;
// each run is listed by one thread in order, so that its commits' trees
// serve each other. Helpers take runs in order, each on a repository handle
// of its own whose files it checks before every commit, as the caller's
// walk does. The caller takes the first run, and any run it reaches that
// no helper has begun, and lists those commits itself, one per call, as it
// would alone.
//
// Every answer the caller gets from here is a list a helper made for the
// same commit, tree and first parent's tree as the caller's walk reads; a
// commit planned otherwise, one a helper failed on or left, and anything
// past the plan, the caller lists itself: so a chain's first failure is the
// caller's own.
//
// Helpers are bounded per chain and across the process (at most one fewer
// than the processors); a chain that gets none is the caller's alone.
//
// Thread safety: `start`, `take` and the destructor run on the caller's
// thread, with its repository handle held; helpers share only the plan,
// under its lock. The destructor stops the helpers and waits for them.
#pragma once

#include <git2.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commit_file_lister.hpp"
#include "git_access/commit_files.hpp"
#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"

namespace varno::git::detail {

class ChainAhead {
 public:
  // Commits per run, and the shortest chain worth helpers.
  static constexpr std::size_t kRun = 32;
  static constexpr std::int32_t kShortestPlanned = 2 * kRun;
  static constexpr int kMostHelpers = 3;

  // Plans the chain of at most `planned` commits from `first` and starts
  // the helpers; none when the chain is short or no helper can be had.
  static std::unique_ptr<ChainAhead> start(git_repository& repo, CommitFileLister& lister, const Oid& first,
                                           std::int32_t planned);
  ~ChainAhead();
  ChainAhead(const ChainAhead&) = delete;
  ChainAhead& operator=(const ChainAhead&) = delete;

  // The files of the chain's `index`th commit, `commit` with `trees`, when a
  // helper listed them (waiting for it when it is at work on them); none
  // when the caller lists them itself (with `repo` and `lister`).
  std::optional<std::vector<CommitFileEntry>> take(std::size_t index, const Oid& commit, const CommitTrees& trees,
                                                   git_repository& repo, CommitFileLister& lister);

 private:
  enum class State : std::uint8_t { Open, Helper, Caller, Listed, Left };
  struct Planned {
    Oid commit;
    CommitTrees trees;
    State state = State::Open;
    std::vector<CommitFileEntry> files;  // when listed
  };
  struct Run {
    std::size_t begin, end;
  };

  ChainAhead(std::string path, const Oid& first, CommitFileLister::Links links, std::size_t planned);

  // Under the lock: the next run, planned first when needed, for `who`.
  std::optional<Run> claim(git_repository& repo, CommitFileLister& lister, State who);
  void plan_through(std::size_t size, git_repository& repo, CommitFileLister& lister);
  void help() noexcept;
  void finish(std::size_t index, std::optional<std::vector<CommitFileEntry>> files);

  const std::string path_;  // where a helper opens its handle
  const std::size_t planned_;

  std::mutex mutex_;
  std::condition_variable finished_;
  std::vector<Planned> plan_;
  Oid next_;                                       // the commit planned next,
  std::optional<CommitFileLister::Links> links_;   // its tree and first parent
  std::size_t next_run_ = 0;
  bool stopping_ = false;

  std::vector<std::thread> helpers_;
};

}  // namespace varno::git::detail
