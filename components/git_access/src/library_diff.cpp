#include "library_diff.hpp"

#include <vector>

#include "git_access/commit_queries.hpp"
#include "git_access/repository_files.hpp"

namespace varno::git::detail {

GitResult<Diff> library_diff(git_repository& repo, git_tree* base, git_tree* tree, const git_diff_options* options) {
  git_diff* raw = nullptr;
  if (int rc = git_diff_tree_to_tree(&raw, &repo, base, tree, options); rc < 0)
    return std::unexpected(make_error(libgit2_error_text(rc)));
  return Diff(raw);
}

GitResult<void> check_attributes_of(git_repository& repo, git_diff& diff) {
  const char* workdir = git_repository_workdir(&repo);
  if (workdir == nullptr) return {};
  std::vector<std::string> paths;
  for (std::size_t i = 0, n = git_diff_num_deltas(&diff); i < n; ++i) {
    const git_diff_delta* delta = git_diff_get_delta(&diff, i);
    for (const char* path : {delta->old_file.path, delta->new_file.path})
      if (path != nullptr) paths.emplace_back(path);
  }
  return check_attribute_files(workdir, paths);
}

}  // namespace varno::git::detail
