#include "chain_ahead.hpp"

#include <algorithm>

#include "base/thread.hpp"
#include "git_access/git_repository.hpp"
#include "helper_threads.hpp"

namespace varno::git::detail {

namespace {

// Each helper keeps fewer resolved objects than the caller's walk: its runs
// are a part of the chain.
constexpr std::size_t kHelperKeptBytes = std::size_t{16} << 20;

// What the caller's walk checks before each commit, a helper checks too.
constexpr RepoFiles kListed = RepoFiles::Open | RepoFiles::Objects | RepoFiles::Attributes;

}  // namespace

ChainAhead::ChainAhead(std::string path, const Oid& first, CommitFileLister::Links links, std::size_t planned)
    : path_(std::move(path)), planned_(planned), next_(first), links_(links) {}

std::unique_ptr<ChainAhead> ChainAhead::start(git_repository& repo, CommitFileLister& lister, const Oid& first,
                                              std::int32_t planned) {
  if (planned < kShortestPlanned) return nullptr;
  auto links = lister.links_of(repo, first);
  if (!links) return nullptr;
  const int helpers = take_helpers(kMostHelpers);
  if (helpers == 0) return nullptr;
  // The helpers taken and not started go back however this ends (those
  // started, with the destructor).
  struct Unstarted {
    int count;
    ~Unstarted() { give_helpers(count); }
  } unstarted{helpers};
  std::unique_ptr<ChainAhead> ahead(
      new ChainAhead(reopen_path(repo).string(), first, *links, static_cast<std::size_t>(planned)));
  {
    // The first run is the caller's: it lists it while the helpers open
    // their handles.
    const std::lock_guard lock(ahead->mutex_);
    ahead->claim(repo, lister, State::Caller);
  }
  // Room first: a running thread is never dropped by a growing vector.
  ahead->helpers_.reserve(static_cast<std::size_t>(helpers));
  for (int i = 0; i < helpers; ++i) {
    auto thread = base::spawn_thread("chain-files", [raw = ahead.get()] { raw->help(); });
    if (!thread) continue;
    ahead->helpers_.push_back(std::move(*thread));
    --unstarted.count;
  }
  return ahead;
}

ChainAhead::~ChainAhead() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  for (std::thread& helper : helpers_) helper.join();
  give_helpers(static_cast<int>(helpers_.size()));
}

void ChainAhead::plan_through(std::size_t size, git_repository& repo, CommitFileLister& lister) {
  size = std::min(size, planned_);
  while (plan_.size() < size && links_) {
    const CommitFileLister::Links links = *links_;
    links_.reset();
    if (!links.first_parent) {
      plan_.push_back(Planned{next_, CommitTrees{links.tree, std::nullopt}, State::Open, {}});
      return;
    }
    // A parent the plan cannot read ends it: the caller's walk reads it its
    // own way.
    auto parent = lister.links_of(repo, *links.first_parent);
    if (!parent) return;
    plan_.push_back(Planned{next_, CommitTrees{links.tree, parent->tree}, State::Open, {}});
    next_ = *links.first_parent;
    links_ = parent;
  }
}

std::optional<ChainAhead::Run> ChainAhead::claim(git_repository& repo, CommitFileLister& lister, State who) {
  if (stopping_) return std::nullopt;
  const std::size_t begin = next_run_ * kRun;
  plan_through(begin + kRun, repo, lister);
  if (begin >= plan_.size()) return std::nullopt;
  const std::size_t end = std::min(begin + kRun, plan_.size());
  for (std::size_t i = begin; i < end; ++i) plan_[i].state = who;
  ++next_run_;
  return Run{begin, end};
}

void ChainAhead::finish(std::size_t index, std::optional<std::vector<CommitFileEntry>> files) {
  {
    const std::lock_guard lock(mutex_);
    Planned& planned = plan_[index];
    planned.state = files ? State::Listed : State::Left;
    if (files) planned.files = std::move(*files);
  }
  finished_.notify_all();
}

void ChainAhead::help() noexcept {
  std::optional<Run> run;
  std::size_t next = 0;  // the first commit of `run` not finished
  try {
    auto repo = open_repository(path_);
    if (!repo) return;
    CommitFileLister lister(kHelperKeptBytes);
    for (;;) {
      {
        const std::lock_guard lock(mutex_);
        run = claim(**repo, lister, State::Helper);
      }
      if (!run) return;
      for (next = run->begin; next < run->end; ++next) {
        CommitTrees trees;
        {
          const std::lock_guard lock(mutex_);
          if (stopping_) break;
          trees = plan_[next].trees;
        }
        // A failure is left to the caller, whose walk then meets it itself.
        std::optional<std::vector<CommitFileEntry>> files;
        if (check_repository_files(**repo, kListed)) {
          if (auto listed = lister.list(**repo, trees)) files = std::move(*listed);
        }
        finish(next, std::move(files));
      }
      for (; next < run->end; ++next) finish(next, std::nullopt);
      run.reset();
    }
  } catch (...) {
    if (run) {
      for (; next < run->end; ++next) finish(next, std::nullopt);
    }
  }
}

std::optional<std::vector<CommitFileEntry>> ChainAhead::take(std::size_t index, const Oid& commit,
                                                             const CommitTrees& trees, git_repository& repo,
                                                             CommitFileLister& lister) {
  std::unique_lock lock(mutex_);
  // A run nobody began is the caller's from here.
  if (index / kRun == next_run_) claim(repo, lister, State::Caller);
  if (index >= plan_.size()) return std::nullopt;
  if (plan_[index].commit != commit || !(plan_[index].trees == trees)) {
    // Planned otherwise than the walk goes: the rest is the caller's.
    stopping_ = true;
    return std::nullopt;
  }
  finished_.wait(lock, [&] { return plan_[index].state != State::Helper; });
  if (plan_[index].state != State::Listed) return std::nullopt;
  return std::move(plan_[index].files);
}

}  // namespace varno::git::detail
