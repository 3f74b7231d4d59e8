#include "git_access/worktree_status.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "git_objects.hpp"

namespace varno::git {

namespace {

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
    if (d.status == GIT_DELTA_UNTRACKED) {
      // Untracked: regular files on disk only (no links, directories or
      // nested repositories).
      if (is_regular_file_mode(d.new_file.mode)) add(d.new_file.path, false, TreeChangeKind::Added);
      return;
    }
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
  // Whatever status.showUntrackedFiles says: every untracked file on its own,
  // nothing ignored, submodules and nested repositories not entered, no
  // rename detection.
  options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED | GIT_STATUS_OPT_RECURSE_UNTRACKED_DIRS |
                  GIT_STATUS_OPT_EXCLUDE_SUBMODULES;
  Tree baseline;
  if (baseline_commit) {
    auto tree = baseline_tree(repository, *baseline_commit);
    if (!tree) return std::unexpected(tree.error());
    baseline = std::move(*tree);
    options.baseline = baseline.get();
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
  return std::move(collector.files);
}

}  // namespace varno::git
