#include "tolmek_util/gather.hpp"

#include <deque>

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "git_access/git_program_files.hpp"
#include "tolmek_util/changed_files.hpp"
#include "tolmek_util/diff_text.hpp"
#include "tolmek_util/file_processing.hpp"
#include "tolmek_util/submodules.hpp"

namespace tolmek_util::diff {

namespace {

constexpr std::string_view kTarget = "tolmek_util::diff";

struct Revisions {
  std::string base;
  std::optional<std::string> head;
};

// What the git commands of one call read, checked before the first of
// them runs: a file planted among them (a FIFO, socket or device) would hold
// git, and the review with it, for ever. Every command reads the
// configuration, HEAD and the refs of the revisions it is given, the objects,
// the repository's ignore rules (a read of a tree into an index does), and
// what a diff reads (the attributes of the worktree and those the
// configuration names); a comparison with the working tree reads the index
// too, a listing of untracked files the ignore rules of every directory it
// enters, and a diff that shows submodules their repositories.
varno::git::GitReads reads_of(const DiffScope& scope, bool untracked, bool submodules) {
  using varno::git::RepoFiles;
  varno::git::GitReads reads;
  reads.files = RepoFiles::Open | RepoFiles::Head | RepoFiles::Objects | RepoFiles::LooseObjects |
                RepoFiles::History | RepoFiles::Attributes | RepoFiles::Ignores;
  reads.submodules = submodules;
  reads.attributes = true;
  reads.revisions.emplace_back("HEAD");
  auto add_base = [&](const std::optional<std::string>& base) {
    if (base) reads.revisions.push_back(*base);
    else reads.revisions.insert(reads.revisions.end(), kDefaultBranchRefs.begin(), kDefaultBranchRefs.end());
  };
  if (const auto* worktree = std::get_if<WorktreeScope>(&scope)) {
    add_base(worktree->base_sha);
    reads.files = reads.files | RepoFiles::Index;
    reads.untracked = untracked;
  } else if (const auto* branch = std::get_if<CommitVsBaseScope>(&scope)) {
    reads.revisions.push_back(branch->head_sha);
    add_base(branch->base_sha);
  } else {
    reads.revisions.push_back(std::get<SingleCommitScope>(scope).commit);
  }
  return reads;
}

Result<void> check_repository(std::filesystem::path repo, varno::git::GitReads reads) {
  auto check = varno::git::check_before_git(std::move(repo), std::move(reads));
  auto checked = co_await std::move(check);
  if (!checked) co_return std::unexpected(Error(checked.error().message()));
  co_return std::expected<void, Error>{};
}

// A working tree without a merge base lists its untracked files whatever
// the call asked for: their ignore rules are read then.
Result<void> check_untracked_listing(std::filesystem::path repo, bool checked_already) {
  if (checked_already) co_return std::expected<void, Error>{};
  auto check = check_repository(std::move(repo), reads_of(WorktreeScope{}, true, false));
  co_return co_await std::move(check);
}

// Starts `make()` as a task of the runtime the caller runs on.
template <typename F>
auto start(F make) {
  base::rt::Runtime* runtime = base::rt::Runtime::current();
  if (runtime == nullptr) base::panic("review context task started outside the runtime");
  return runtime->spawn(std::move(make));
}

Error task_failure(const base::rt::JoinError& error) {
  if (error.kind == base::rt::JoinError::Kind::Cancelled) return Error("task was cancelled");
  return Error(fmt::format("task panicked: {}", error.text));
}

// A shallow clone's merge base is looked for in a repository without refs,
// so names are turned into object ids first (a name that does not resolve
// goes on unchanged, for git to report).
base::rt::Task<std::string> object_id_or_name(std::filesystem::path repo, std::string name) {
  auto resolve = rev_parse_verify_quiet(std::move(repo), name);
  auto id = co_await std::move(resolve);
  if (id && *id) co_return std::move(**id);
  co_return name;
}

Result<std::optional<std::string>> merge_base(std::filesystem::path repo, std::optional<std::string> base,
                                              std::string head) {
  if (shallow_object_store(repo)) {
    if (!base) {
      auto find = find_default_branch(repo);
      auto branch = co_await std::move(find);
      if (!branch) co_return std::nullopt;
      base = std::move(*branch);
    }
    auto resolve_base = object_id_or_name(repo, std::move(*base));
    base = co_await std::move(resolve_base);
    auto resolve_head = object_id_or_name(repo, std::move(head));
    head = co_await std::move(resolve_head);
  }
  auto merge = merge_base_with_default_branch(std::move(repo), std::move(base), std::move(head));
  co_return co_await std::move(merge);
}

// Base and head of a scope; absent for a working tree without a merge base.
Result<std::optional<Revisions>> resolve_scope(std::filesystem::path repo, const DiffScope& scope) {
  if (const auto* worktree = std::get_if<WorktreeScope>(&scope)) {
    auto find = merge_base(repo, worktree->base_sha, "HEAD");
    auto base = co_await std::move(find);
    if (!base) co_return std::unexpected(std::move(base.error()));
    if (!*base) co_return std::nullopt;
    co_return Revisions{std::move(**base), std::nullopt};
  }
  if (const auto* branch = std::get_if<CommitVsBaseScope>(&scope)) {
    auto find = merge_base(repo, branch->base_sha, branch->head_sha);
    auto base = co_await std::move(find);
    if (!base) co_return std::unexpected(std::move(base.error()));
    if (!*base) co_return std::unexpected(Error("no branches available in local repository"));
    co_return Revisions{std::move(**base), branch->head_sha};
  }
  auto range = resolve_single_commit_range(repo, std::get<SingleCommitScope>(scope).commit);
  auto resolved = co_await std::move(range);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  co_return Revisions{std::move(resolved->first), std::move(resolved->second)};
}

// Awaits two tasks; a task that panicked or was cancelled is the error.
template <typename A, typename B>
Result<std::pair<A, B>> join_both(base::rt::JoinHandle<A> first, base::rt::JoinHandle<B> second) {
  auto join_first = first.join();
  auto a = co_await std::move(join_first);
  auto join_second = second.join();
  auto b = co_await std::move(join_second);
  if (!a) co_return std::unexpected(task_failure(a.error()));
  if (!b) co_return std::unexpected(task_failure(b.error()));
  co_return std::pair<A, B>{std::move(*a), std::move(*b)};
}

void append(GatherResult& into, GatherResult from) {
  into.diff_text += from.diff_text;
  std::move(from.files.begin(), from.files.end(), std::back_inserter(into.files));
  std::move(from.rules.begin(), from.rules.end(), std::back_inserter(into.rules));
}

// The untracked files of a request (nothing when it does not ask for them).
Result<GatherResult> untracked_task(std::shared_ptr<const GatherRequest> request) {
  GatherResult result;
  if (request->includes.untracked) {
    auto collect = gather_context_for_untracked_files(*request, result.diff_text, result.files, std::nullopt);
    auto collected = co_await std::move(collect);
    if (!collected) co_return std::unexpected(std::move(collected.error()));
  }
  co_return result;
}

// One changed submodule: its files (no diff text of its own) and, when
// asked, its untracked files.
Result<GatherResult> submodule_task(std::shared_ptr<const GatherRequest> parent, std::string path,
                                    std::optional<std::string> recorded_commit) {
  auto request = std::make_shared<const GatherRequest>(GatherRequest{.repo_path = parent->repo_path / path,
                                                                     .base_rev = recorded_commit.value_or("HEAD"),
                                                                     .head_rev = std::nullopt,
                                                                     .limits = ContextLimits{},
                                                                     .includes = parent->includes});
  auto process = process_files_in_repo(request);
  auto processed = co_await std::move(process);
  if (!processed) co_return std::unexpected(std::move(processed.error()));
  GatherResult result{.diff_text = {}, .files = std::move(processed->first), .rules = std::move(processed->second)};
  for (auto& file : result.files) file.path = path + "/" + file.path;
  if (request->includes.untracked) {
    auto collect = gather_context_for_untracked_files(*request, result.diff_text, result.files, path);
    auto collected = co_await std::move(collect);
    if (!collected) co_return std::unexpected(std::move(collected.error()));
  }
  co_return result;
}

// The finished tasks of a set, in the order they end. Waiters and the
// awaiting task run on the awaiting task's strand, so the queue needs no lock;
// the timer only wakes the awaiting task.
template <typename T>
struct FinishedQueue {
  explicit FinishedQueue(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
  std::deque<std::expected<T, base::rt::JoinError>> queue;
  asio::steady_timer wake;
};

template <typename T>
base::rt::Task<void> forward_when_finished(base::rt::JoinHandle<T> handle, std::shared_ptr<FinishedQueue<T>> finished) {
  auto join = handle.join();
  auto result = co_await std::move(join);
  finished->queue.push_back(std::move(result));
  finished->wake.cancel();
}

template <typename T>
base::rt::Task<std::vector<std::expected<T, base::rt::JoinError>>> join_in_completion_order(
    std::vector<base::rt::JoinHandle<T>> handles) {
  std::vector<std::expected<T, base::rt::JoinError>> results;
  results.reserve(handles.size());
  if (handles.empty()) co_return results;
  auto ex = co_await asio::this_coro::executor;
  auto finished = std::make_shared<FinishedQueue<T>>(ex);
  for (auto& handle : handles) asio::co_spawn(ex, forward_when_finished(handle, finished), asio::detached);
  while (results.size() < handles.size()) {
    if (finished->queue.empty()) {
      auto wait = finished->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      co_await std::move(wait);
      continue;
    }
    results.push_back(std::move(finished->queue.front()));
    finished->queue.pop_front();
  }
  co_return results;
}

// `find_untracked_files` as a task of the changed-file listing.
Result<std::vector<ChangedFile>> untracked_changed_files(std::shared_ptr<const ChangedFilesRequest> request) {
  auto list = find_untracked_files(request->repo_path, request->limits);
  co_return co_await std::move(list);
}

}  // namespace

Result<GatherResult> collect_repo_context(std::shared_ptr<const GatherRequest> request) {
  auto join = join_both(start([request] { return calculate_git_diff_internal(request); }),
                        start([request] { return process_files_in_repo(request); }));
  auto joined = co_await std::move(join);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  auto& [diff, files] = *joined;
  if (!diff) co_return std::unexpected(std::move(diff.error()));
  if (!files) co_return std::unexpected(std::move(files.error()));
  co_return GatherResult{.diff_text = std::move(diff->text),
                         .files = std::move(files->first),
                         .rules = std::move(files->second)};
}

Result<GatherResult> process_files_in_submodules(std::shared_ptr<const GatherRequest> request) {
  auto collect = collect_repo_context(request);
  auto collected = co_await std::move(collect);
  if (!collected) co_return std::unexpected(std::move(collected.error()));
  GatherResult result = std::move(*collected);
  if (!request->includes.submodules) co_return result;

  auto list = list_submodule_paths(request->repo_path);
  auto listed = co_await std::move(list);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  const SubmodulePaths& paths = *listed;
  if (!paths.empty()) {
    std::erase_if(result.files, [&](const GitFile& file) { return !file.content && paths.contains(file.path); });
  }
  const SubmoduleChanges changes = parse_submodule_changes(result.diff_text, paths);
  // A submodule that is not checked out has no files of its own to give;
  // one that is and fails fails the whole context.
  std::vector<std::string> changed;
  for (const auto& entry : changes) changed.push_back(entry.first);
  auto look = checked_out_submodules(request->repo_path, std::move(changed));
  auto checked_out = co_await std::move(look);
  if (!checked_out) co_return std::unexpected(std::move(checked_out.error()));
  std::vector<base::rt::JoinHandle<std::expected<GatherResult, Error>>> handles;
  for (const std::string& path : *checked_out) {
    handles.push_back(start([request, path, commit = changes.at(path)] { return submodule_task(request, path, commit); }));
  }
  auto join = join_in_completion_order(std::move(handles));
  auto finished = co_await std::move(join);
  for (auto& outcome : finished) {
    if (!outcome) co_return std::unexpected(task_failure(outcome.error()));
    if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
    append(result, std::move(**outcome));
  }
  LOG_DEBUG(kTarget, "processed submodule context", {"submodule_count", paths.size()},
            {"aggregated_tolmek_rule_count", result.rules.size()}, {"aggregated_diff_bytes", result.diff_text.size()},
            {"aggregated_file_count", result.files.size()});
  co_return result;
}

Result<GatherResult> gather(std::filesystem::path repo, DiffScope scope, GatherIncludes includes) {
  auto check = check_repository(repo, reads_of(scope, includes.untracked, includes.submodules));
  auto checked = co_await std::move(check);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto resolve = resolve_scope(repo, scope);
  auto revisions = co_await std::move(resolve);
  if (!revisions) co_return std::unexpected(std::move(revisions.error()));

  if (!*revisions) {
    // A working tree without a merge base: its untracked files alone.
    auto check_listing = check_untracked_listing(repo, includes.untracked);
    if (auto listing_checked = co_await std::move(check_listing); !listing_checked)
      co_return std::unexpected(std::move(listing_checked.error()));
    GatherRequest request{.repo_path = repo, .base_rev = "HEAD", .head_rev = std::nullopt, .limits = {},
                          .includes = includes};
    GatherResult result;
    auto collect = gather_context_for_untracked_files(request, result.diff_text, result.files, std::nullopt);
    auto collected = co_await std::move(collect);
    if (!collected) co_return std::unexpected(std::move(collected.error()));
    co_return result;
  }

  auto request = std::make_shared<const GatherRequest>(GatherRequest{.repo_path = repo,
                                                                     .base_rev = std::move((*revisions)->base),
                                                                     .head_rev = std::move((*revisions)->head),
                                                                     .limits = {},
                                                                     .includes = includes});
  GatherResult result;
  if (!std::holds_alternative<WorktreeScope>(scope)) {
    auto collect = collect_repo_context(request);
    auto collected = co_await std::move(collect);
    if (!collected) co_return std::unexpected(std::move(collected.error()));
    result = std::move(*collected);
  } else {
    auto join = join_both(start([request] { return process_files_in_submodules(request); }),
                          start([request] { return untracked_task(request); }));
    auto joined = co_await std::move(join);
    if (!joined) co_return std::unexpected(std::move(joined.error()));
    auto& [repo_result, untracked] = *joined;
    if (!repo_result) co_return std::unexpected(std::move(repo_result.error()));
    if (!untracked) co_return std::unexpected(std::move(untracked.error()));
    result = std::move(*repo_result);
    result.diff_text += untracked->diff_text;
    std::move(untracked->files.begin(), untracked->files.end(), std::back_inserter(result.files));
  }
  LOG_DEBUG(kTarget, "gathered tolmek context", {"source", log_name(scope)},
            {"tolmek_rule_count", result.rules.size()}, {"diff_bytes", result.diff_text.size()},
            {"git_file_count", result.files.size()});
  co_return result;
}

Result<std::vector<ChangedFile>> gather_changed_files(std::filesystem::path repo, DiffScope scope, bool submodules,
                                                      bool untracked,
                                                      std::optional<std::unordered_set<std::string>> filter_paths) {
  // Only a comparison with the working tree looks into submodules here.
  const bool worktree = std::holds_alternative<WorktreeScope>(scope);
  auto check = check_repository(repo, reads_of(scope, untracked, submodules && worktree));
  auto checked = co_await std::move(check);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto resolve = resolve_scope(repo, scope);
  auto revisions = co_await std::move(resolve);
  if (!revisions) co_return std::unexpected(std::move(revisions.error()));
  if (!*revisions) {
    auto check_listing = check_untracked_listing(repo, untracked);
    if (auto listing_checked = co_await std::move(check_listing); !listing_checked)
      co_return std::unexpected(std::move(listing_checked.error()));
    auto list = find_untracked_files(repo, ContextLimits{});
    co_return co_await std::move(list);
  }
  auto request = std::make_shared<const ChangedFilesRequest>(ChangedFilesRequest{.repo_path = repo,
                                                                                 .base_rev = std::move((*revisions)->base),
                                                                                 .head_rev = std::move((*revisions)->head),
                                                                                 .filter_paths = std::move(filter_paths),
                                                                                 .submodules = submodules,
                                                                                 .untracked = untracked,
                                                                                 .limits = {}});
  std::vector<ChangedFile> result;
  if (!std::holds_alternative<WorktreeScope>(scope)) {
    auto find = find_changed_files(request);
    auto found = co_await std::move(find);
    if (!found) co_return std::unexpected(std::move(found.error()));
    result = std::move(*found);
  } else {
    std::vector<base::rt::JoinHandle<std::expected<std::vector<ChangedFile>, Error>>> handles;
    handles.push_back(start([request] { return find_changed_files(request); }));
    if (untracked) {
      handles.push_back(start([request] { return untracked_changed_files(request); }));
    }
    if (submodules) {
      auto list = list_submodule_paths(repo);
      auto listed = co_await std::move(list);
      if (!listed) co_return std::unexpected(std::move(listed.error()));
      auto look = checked_out_submodules(repo, std::vector<std::string>(listed->begin(), listed->end()));
      auto checked_out = co_await std::move(look);
      if (!checked_out) co_return std::unexpected(std::move(checked_out.error()));
      for (const auto& name : *checked_out) {
        handles.push_back(start([request, name] { return find_changed_files_in_submodule(name, request); }));
      }
    }
    // Every listing must succeed: one that failed would read as files that
    // did not change.
    auto join = join_in_completion_order(std::move(handles));
    auto finished = co_await std::move(join);
    for (auto& outcome : finished) {
      if (!outcome) co_return std::unexpected(task_failure(outcome.error()));
      if (!*outcome) co_return std::unexpected(std::move(outcome->error()));
      std::move((*outcome)->begin(), (*outcome)->end(), std::back_inserter(result));
    }
  }
  LOG_DEBUG(kTarget, "gathered changed files", {"source", log_name(scope)},
            {"filter_path_count", request->filter_paths ? request->filter_paths->size() : 0},
            {"changed_file_count", result.size()});
  co_return result;
}

}  // namespace tolmek_util::diff
