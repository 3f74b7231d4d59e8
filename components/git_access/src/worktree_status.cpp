#include "git_access/worktree_status.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <span>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "git_objects.hpp"
#include "untracked_walk.hpp"
#include "workdir_by_stat.hpp"
#include "ignore/global_excludes.hpp"

namespace varno::git {

namespace {

constexpr std::string_view kTarget = "varno::git";

// Holds every bit of 100644: regular and executable files only.

struct ChangeCollector {
  std::vector<ChangedFile> files;
  // Paths listed by the HEAD-against-index comparison. The status run gives
  // one entry per path, so only the current entry's path can repeat.
  std::string staged_path;

  void add(const char* raw_path, bool tracked, TreeChangeKind kind) {
    if (raw_path == nullptr) return;
    std::string path(raw_path);
    if (!base::is_valid_utf8(path)) return;
    files.push_back(ChangedFile{std::move(path), tracked, kind});
  }

  void head_to_index(const git_diff_delta& d) {
    switch (d.status) {
      case GIT_DELTA_ADDED:
        if (detail::is_regular_file_mode(d.new_file.mode)) add(d.new_file.path, true, TreeChangeKind::Added);
        break;
      case GIT_DELTA_DELETED:
        if (detail::is_regular_file_mode(d.old_file.mode)) add(d.old_file.path, true, TreeChangeKind::Deleted);
        break;
      case GIT_DELTA_MODIFIED:
      case GIT_DELTA_TYPECHANGE:
        if (detail::is_regular_file_mode(d.new_file.mode)) add(d.new_file.path, true, TreeChangeKind::Modified);
        break;
      default:  // renames and copies are not listed
        break;
    }
  }

  void index_to_workdir(const git_diff_delta& d, unsigned status) {
    std::optional<TreeChangeKind> kind;
    std::uint32_t index_mode = d.old_file.mode;
    if (status & GIT_STATUS_WT_DELETED) kind = TreeChangeKind::Deleted;
    else if (status & (GIT_STATUS_WT_TYPECHANGE | GIT_STATUS_WT_MODIFIED)) kind = TreeChangeKind::Modified;
    else if (status & GIT_STATUS_CONFLICTED) kind = TreeChangeKind::Modified;
    else if (status & GIT_STATUS_WT_NEW) kind = TreeChangeKind::Added;  // added with intent-to-add
    // Conflicted and intent-to-add entries have no staged entry of their own;
    // their mode is the one the status run reports for the path.
    if (index_mode == 0) index_mode = d.new_file.mode;
    if (!kind || !detail::is_regular_file_mode(index_mode)) return;
    const char* path = d.old_file.path != nullptr ? d.old_file.path : d.new_file.path;
    if (path == nullptr) return;
    if (!staged_path.empty() && staged_path == path) return;  // already listed as staged
    add(path, true, *kind);
  }
};

// One status run, over every path or only over `paths` (exact paths, each
// also standing for what lies below it).
GitResult<std::vector<ChangedFile>> run_status(git_repository& repository, git_status_options options,
                                               std::span<const std::string> paths) {
  std::vector<char*> pathspec;
  if (!paths.empty()) {
    for (const std::string& path : paths) pathspec.push_back(const_cast<char*>(path.c_str()));
    options.pathspec.strings = pathspec.data();
    options.pathspec.count = pathspec.size();
    options.flags |= GIT_STATUS_OPT_DISABLE_PATHSPEC_MATCH;
  }
  git_status_list* raw = nullptr;
  if (int rc = git_status_list_new(&raw, &repository, &options); rc < 0) return std::unexpected(last_git_error(rc));
  StatusList list(raw);

  ChangeCollector collector;
  const std::size_t count = git_status_list_entrycount(list.get());
  for (std::size_t i = 0; i < count; ++i) {
    const git_status_entry* entry = git_status_byindex(list.get(), i);
    if (entry == nullptr) continue;
    collector.staged_path.clear();
    if (entry->head_to_index != nullptr) {
      const std::size_t before = collector.files.size();
      collector.head_to_index(*entry->head_to_index);
      if (collector.files.size() != before) collector.staged_path = collector.files.back().path;
    }
    if (entry->index_to_workdir != nullptr)
      collector.index_to_workdir(*entry->index_to_workdir, entry->status);
  }
  return std::move(collector.files);
}

// The status when a whole run fails on one worktree file: one that cannot
// be read, or that changes while it is hashed. The staged side needs no
// worktree file; the worktree side is run again over ever smaller sets of
// paths until each failing file stands alone. Such a file is listed as
// modified (or, untracked, as added), so that its reader finds out for
// itself whether it can read it now.
class NarrowedStatus {
 public:
  NarrowedStatus(git_repository& repository, const git_status_options& options)
      : repository_(repository), options_(options) {}

  GitResult<std::vector<ChangedFile>> collect(const GitError& whole_run_error) {
    git_status_options staged = options_;
    staged.show = GIT_STATUS_SHOW_INDEX_ONLY;
    auto changes = run_status(repository_, staged, {});
    if (!changes) return std::unexpected(whole_run_error);
    const auto workdir = git_repository_workdir(&repository_);
    git_index* index = nullptr;
    if (workdir == nullptr || git_repository_index(&index, &repository_) < 0) return std::unexpected(whole_run_error);
    index_ = Index(index);
    workdir_ = workdir;
    for (const ChangedFile& change : *changes) staged_.insert(change.path);
    files_ = std::move(*changes);

    const auto top = children("");
    if (top.empty() || !narrow(top, 0)) return std::unexpected(whole_run_error);
    return std::move(files_);
  }

 private:
  // Far deeper than real worktrees.
  static constexpr std::size_t kMaxDepth = 256;
  // Past this many failing files the cause is not one file (an unreadable
  // ignore file fails every path below it, say): the narrowing gives up
  // rather than run the status once per file.
  static constexpr std::size_t kMaxFailingFiles = 64;

  // False once too many files failed.
  bool narrow(std::span<const std::string> paths, std::size_t depth) {
    git_status_options worktree = options_;
    worktree.show = GIT_STATUS_SHOW_WORKDIR_ONLY;
    if (auto changes = run_status(repository_, worktree, paths)) {
      for (ChangedFile& change : *changes) add(std::move(change));
      return true;
    } else if (paths.size() == 1) {
      last_error_ = changes.error().message();
    }
    if (paths.size() > 1) {
      const std::size_t half = paths.size() / 2;
      return narrow(paths.first(half), depth) && narrow(paths.subspan(half), depth);
    }
    const std::string& path = paths.front();
    if (depth < kMaxDepth) {
      const auto below = children(path + "/");
      if (!below.empty()) return narrow(below, depth + 1);
    }
    if (++failing_ > kMaxFailingFiles) return false;
    const bool tracked = git_index_get_bypath(index_.get(), path.c_str(), 0) != nullptr;
    LOG_WARN("varno::git", "the status could not read a worktree file; it is listed as changed", {"path", path},
             {"error", last_error_});
    if (base::is_valid_utf8(path)) add(ChangedFile{path, tracked, tracked ? TreeChangeKind::Modified : TreeChangeKind::Added});
    return true;
  }

  void add(ChangedFile change) {
    // A staged path is listed once, as its staged change.
    if (change.tracked && staged_.contains(change.path)) return;
    files_.push_back(std::move(change));
  }

  // The paths one level below `prefix` ("" or "dir/"): what the worktree
  // directory holds (without ".git") and what git's index lists there.
  std::vector<std::string> children(const std::string& prefix) {
    std::set<std::string> names;
    // A link is not followed (nor is a trailing "/" left to follow it): what
    // lies behind it is not the worktree's.
    std::string dir_path = workdir_ + prefix;
    if (!prefix.empty()) dir_path.pop_back();
    const int fd = ::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : ::fdopendir(fd);
    if (fd >= 0 && dir == nullptr) ::close(fd);
    if (dir != nullptr) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == ".." || name == ".git") continue;
        names.insert(prefix + std::string(name));
      }
      ::closedir(dir);
    }
    const std::size_t count = git_index_entrycount(index_.get());
    for (std::size_t i = 0; i < count; ++i) {
      const git_index_entry* entry = git_index_get_byindex(index_.get(), i);
      if (entry == nullptr || entry->path == nullptr) continue;
      const std::string_view path = entry->path;
      if (!path.starts_with(prefix) || path.size() == prefix.size()) continue;
      const std::size_t slash = path.find('/', prefix.size());
      names.insert(std::string(path.substr(0, slash)));
    }
    return {names.begin(), names.end()};
  }

  git_repository& repository_;
  git_status_options options_;
  Index index_;
  std::string workdir_;  // ends in "/"
  std::set<std::string> staged_;
  std::vector<ChangedFile> files_;
  std::size_t failing_ = 0;
  std::string last_error_;
};

GitResult<Tree> baseline_tree(git_repository& repo, const Oid& commit_id) {
  const git_oid id = commit_id.to_git();
  git_commit* commit = nullptr;
  if (int rc = git_commit_lookup(&commit, &repo, &id); rc < 0) return std::unexpected(last_git_error(rc));
  Commit owned(commit);
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, commit); rc < 0) return std::unexpected(last_git_error(rc));
  return Tree(tree);
}

}  // namespace

std::optional<ignore::GitWorktree> worktree_ignore_rules(git_repository& repository) {
  const char* workdir = git_repository_workdir(&repository);
  if (workdir == nullptr) return std::nullopt;
  ignore::GitWorktree rules;
  rules.root = workdir;
  while (rules.root.native().size() > 1 && rules.root.native().ends_with('/'))
    rules.root = rules.root.native().substr(0, rules.root.native().size() - 1);
  git_config* raw = nullptr;
  if (git_repository_config_snapshot(&raw, &repository) == 0) {
    Config config(raw);
    git_buf buf = GIT_BUF_INIT;
    if (git_config_get_path(&buf, raw, "core.excludesfile") == 0 && buf.ptr != nullptr) rules.excludes_file = buf.ptr;
    git_buf_dispose(&buf);
  }
  // Git reads a relative setting from the worktree's top, where it runs.
  if (rules.excludes_file && rules.excludes_file->is_relative())
    rules.excludes_file = rules.root / *rules.excludes_file;
  if (!rules.excludes_file) {
    if (auto config_dir = ignore::config_directory()) rules.excludes_file = *config_dir / "git" / "ignore";
  }
  return rules;
}

GitResult<void> reject_truncated_git_index(const std::filesystem::path& git_dir) {
  const std::filesystem::path index = git_dir / "index";
  std::error_code ec;
  const auto size = std::filesystem::file_size(index, ec);
  if (ec) return {};
  if (size < kMinGitIndexSize)
    return std::unexpected(make_error(fmt::format("git index file {} is truncated ({} bytes, minimum {})",
                                                  index.string(), size, kMinGitIndexSize)));
  return {};
}

GitResult<void> load_git_index(git_repository& repository) {
  if (auto ok = reject_truncated_git_index(git_repository_path(&repository)); !ok) return ok;
  git_index* index = nullptr;
  if (int rc = git_repository_index(&index, &repository); rc < 0) return std::unexpected(last_git_error(rc));
  git_index_free(index);
  return {};
}

GitResult<std::vector<ChangedFile>> collect_changed_files(git_repository& repository,
                                                          const std::optional<Oid>& baseline_commit) {
  if (auto ok = reject_truncated_git_index(git_repository_path(&repository)); !ok)
    return std::unexpected(ok.error());

  git_status_options options;
  git_status_options_init(&options, GIT_STATUS_OPTIONS_VERSION);
  options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
  // Tracked files only (the untracked ones come from the walk below),
  // submodules not entered, no rename detection.
  options.flags = GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  Tree baseline;
  if (baseline_commit) {
    auto tree = baseline_tree(repository, *baseline_commit);
    if (!tree) return std::unexpected(tree.error());
    baseline = std::move(*tree);
    options.baseline = baseline.get();
  }

  // Whatever status.showUntrackedFiles says: every untracked file on its
  // own, nothing ignored, nested repositories and submodules not entered.
  // The walk needs no library call, so it runs beside the status run.
  const std::optional<ignore::GitWorktree> rules = worktree_ignore_rules(repository);
  std::optional<detail::IndexPaths> index;
  if (rules) {
    auto paths = detail::IndexPaths::of(repository);
    if (!paths) return std::unexpected(paths.error());
    index = std::move(*paths);
  }
  detail::UntrackedWalk untracked(rules, index);
  bool workdir_by_stat = false;
  if (rules) {
    if (auto unsafe = detail::unsafe_rules_file(repository, *rules, *index)) {
      LOG_WARN(kTarget, "a rules file is not a regular file: its rules are left out, and the tracked files "
                        "are compared with the index by their status alone",
               {"path", unsafe->string()});
      workdir_by_stat = true;
      options.show = GIT_STATUS_SHOW_INDEX_ONLY;
    }
  }

  ChangeCollector collector;
  if (auto whole = run_status(repository, options, {})) {
    collector.files = std::move(*whole);
  } else {
    auto narrowed = NarrowedStatus(repository, options).collect(whole.error());
    if (!narrowed) return std::unexpected(narrowed.error());
    collector.files = std::move(*narrowed);
  }

  if (workdir_by_stat) {
    std::vector<std::string> staged;
    for (const ChangedFile& f : collector.files) staged.push_back(f.path);
    std::sort(staged.begin(), staged.end());
    auto changes = detail::workdir_changes_by_stat(repository, rules->root, staged);
    if (!changes) return std::unexpected(changes.error());
    std::move(changes->begin(), changes->end(), std::back_inserter(collector.files));
  }

  auto files = untracked.wait();
  if (!files) return std::unexpected(make_error("cannot list the untracked files: " + files.error()));
  for (const std::string& path : *files) collector.add(path.c_str(), false, TreeChangeKind::Added);
  std::stable_sort(collector.files.begin(), collector.files.end(),
                   [](const ChangedFile& a, const ChangedFile& b) { return a.path < b.path; });
  return std::move(collector.files);
}

}  // namespace varno::git
