#include "git_access/git_program_files.hpp"

#include <string_view>
#include <utility>

#include "dorvilignore/git_config.hpp"
#include "ignore/walk.hpp"
#include "planted_files.hpp"
#include "repository_config.hpp"

namespace varno::git {

namespace {

namespace fs = std::filesystem;

// Submodules inside submodules are checked this deep.
constexpr int kMaxNestedRepositories = 8;

// The ".gitattributes" and ".gitignore" files git reads in a worktree: those
// of the directories it enters, which are the ones its ignore rules leave in
// (the walk reads only regular ignore files itself). Repositories nested in
// it are not entered; with `nested`, their paths are collected.
GitResult<void> check_worktree(const fs::path& worktree, const GitReads& reads, std::vector<fs::path>* nested) {
  ignore::WalkConfig config(worktree);
  ignore::IgnoreOptions& options = config.options();
  options.hidden = false;
  options.ignore = false;
  options.parents = false;
  config.directories_only = true;
  config.entry_filter = std::make_shared<const ignore::EntryFilter>([nested](const ignore::WalkEntry& entry) {
    if (!entry.is_dir()) return true;
    if (entry.path().filename() == ".git") return false;
    if (entry.depth() > 0 && detail::kind_of(entry.path() / ".git") != detail::Kind::Missing) {
      if (nested != nullptr) nested->push_back(entry.path());
      return false;
    }
    return true;
  });
  ignore::Walk walk = config.build();
  while (auto item = walk.next()) {
    const auto* entry = std::get_if<ignore::WalkEntry>(&*item);
    if (entry == nullptr || !entry->is_dir()) continue;
    if (reads.attributes) {
      if (auto r = detail::check_worktree_file(entry->path() / ".gitattributes"); !r) return r;
    }
    if (reads.untracked) {
      if (auto r = detail::check_worktree_file(entry->path() / ".gitignore"); !r) return r;
    }
  }
  return {};
}

// Whether "git log" decorates commits with the refs that point at them,
// whatever the format: "log.decorate" true, "short" or "full" ("auto"
// decorates only on a terminal, which git's output here never is).
GitResult<bool> log_decorates(const GitDirs& dirs) {
  auto config = detail::read_repository_config(dirs);
  if (!config) return std::unexpected(std::move(config.error()));
  auto setting = config->entries.last("log", "decorate");
  if (!setting) return false;
  if (*setting && (**setting == "short" || **setting == "full")) return true;
  return (!*setting || !(*setting)->empty()) && dorvilignore::config_bool(*setting);
}

GitResult<void> check_repository(const GitDirs& dirs, const GitReads& reads, int depth) {
  RepoFiles files = reads.files;
  if (reads.log) {
    auto decorates = log_decorates(dirs);
    if (!decorates) return std::unexpected(std::move(decorates.error()));
    if (*decorates) files = files | RepoFiles::Refs;
  }
  if (auto r = check_repository_files(dirs, files); !r) return r;
  if (auto r = check_revision_refs(dirs, reads.revisions); !r) return r;
  if (dirs.worktree.empty()) return {};
  if (reads.submodules) {
    if (auto r = detail::check_file(dirs.worktree / ".gitmodules"); !r) return r;
  }
  if (!reads.attributes && !reads.untracked && !reads.submodules) return {};
  std::vector<fs::path> nested;
  if (auto r = check_worktree(dirs.worktree, reads, reads.submodules ? &nested : nullptr); !r) return r;
  if (depth >= kMaxNestedRepositories) return {};
  for (const fs::path& submodule : nested) {
    auto inner = find_git_dirs(submodule, false);
    if (!inner) {
      if (inner.error().is_not_found()) continue;
      return std::unexpected(std::move(inner.error()));
    }
    if (auto r = check_repository(*inner, reads, depth + 1); !r) return r;
  }
  return {};
}

GitResult<void> check_now(const fs::path& dir, const GitReads& reads) {
  auto dirs = find_git_dirs(dir, true);
  if (!dirs) {
    if (dirs.error().is_not_found()) return {};
    return std::unexpected(std::move(dirs.error()));
  }
  return check_repository(*dirs, reads, 0);
}

}  // namespace

base::rt::Task<GitResult<void>> check_before_git(std::filesystem::path dir, GitReads reads) {
  base::rt::Runtime* runtime = base::rt::Runtime::current();
  if (runtime == nullptr) co_return std::unexpected(make_error("no runtime is current"));
  auto handle = runtime->spawn_blocking(
      [dir = std::move(dir), reads = std::move(reads)] { return check_now(dir, reads); });
  auto join = handle.join();
  auto joined = co_await std::move(join);
  if (!joined) co_return std::unexpected(make_error(joined.error().message()));
  co_return std::move(*joined);
}

std::vector<std::string> git_program_args(std::vector<std::string> args) {
  args.insert(args.begin(), {"-c", "core.fsmonitor=false"});
  return args;
}

}  // namespace varno::git
