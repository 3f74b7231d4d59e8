#include "git_access/worktree_status.hpp"

#include <fmt/format.h>

#include <algorithm>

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
bool is_regular_file_mode(std::uint32_t mode) { return (mode & 0100644) == 0100644; }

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
        if (is_regular_file_mode(d.new_file.mode)) add(d.new_file.path, true, TreeChangeKind::Added);
        break;
      case GIT_DELTA_DELETED:
        if (is_regular_file_mode(d.old_file.mode)) add(d.old_file.path, true, TreeChangeKind::Deleted);
        break;
      case GIT_DELTA_MODIFIED:
      case GIT_DELTA_TYPECHANGE:
        if (is_regular_file_mode(d.new_file.mode)) add(d.new_file.path, true, TreeChangeKind::Modified);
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
    if (!kind || !is_regular_file_mode(index_mode)) return;
    const char* path = d.old_file.path != nullptr ? d.old_file.path : d.new_file.path;
    if (path == nullptr) return;
    if (!staged_path.empty() && staged_path == path) return;  // already listed as staged
    add(path, true, *kind);
  }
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

  git_status_list* raw = nullptr;
  if (int rc = git_status_list_new(&raw, &repository, &options); rc < 0)
    return std::unexpected(last_git_error(rc));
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
  list.reset();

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
