#include "git_access/submodule_list.hpp"

#include <filesystem>

#include "git_objects.hpp"
#include "git_access/worktree_status.hpp"

namespace varno::git {

namespace {

// "." and ".." components would let a joined path leave the worktree.
bool has_dot_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string_view relative_to_filter_root(std::string_view path, std::string_view root) {
  if (path.starts_with("./")) path.remove_prefix(2);
  if (root != "." && path.find('/') != std::string_view::npos) {
    if (path.starts_with(root)) {
      path.remove_prefix(root.size());
      if (path.starts_with('/')) path.remove_prefix(1);
    }
  }
  return path;
}

// True when the filter refuses the submodule: the first verdict found on the
// path or its parents is a whitelist one.
bool refused_by_filter(const SubmodulePathFilter& filter, std::string_view path) {
  std::string_view candidate = relative_to_filter_root(path, filter.root);
  while (!candidate.empty()) {
    switch (filter.match(candidate, true)) {
      case PathVerdict::Whitelist: return true;
      case PathVerdict::Ignore: return false;
      case PathVerdict::None: break;
    }
    const std::size_t slash = candidate.rfind('/');
    if (slash == std::string_view::npos) break;
    candidate = candidate.substr(0, slash);
  }
  return false;
}

std::optional<Oid> recorded_commit(git_repository& repo, const std::string& path) {
  git_reference* head = nullptr;
  if (git_repository_head(&head, &repo) < 0) return std::nullopt;
  Reference owned_head(head);
  git_object* peeled = nullptr;
  if (git_reference_peel(&peeled, head, GIT_OBJECT_COMMIT) < 0) return std::nullopt;
  Commit commit(reinterpret_cast<git_commit*>(peeled));
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, commit.get()) < 0) return std::nullopt;
  Tree owned_tree(tree);
  git_tree_entry* entry = nullptr;
  if (git_tree_entry_bypath(&entry, tree, path.c_str()) < 0) return std::nullopt;
  TreeEntry owned_entry(entry);
  if ((git_tree_entry_filemode_raw(entry) & detail::kTypeMask) != detail::kTypeGitlink) return std::nullopt;
  return Oid::from_git(*git_tree_entry_id(entry));
}

}  // namespace

GitResult<std::vector<SubmoduleCommit>> list_submodules(git_repository& repository,
                                                        const SubmodulePathFilter* filter) {
  if (auto ok = reject_truncated_git_index(git_repository_path(&repository)); !ok)
    return std::unexpected(ok.error());

  std::vector<SubmoduleCommit> out;
  const char* workdir = git_repository_workdir(&repository);
  if (workdir == nullptr) return out;
  const std::filesystem::path gitmodules = std::filesystem::path(workdir) / ".gitmodules";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(gitmodules, ec)) return out;

  git_config* raw_config = nullptr;
  if (int rc = git_config_open_ondisk(&raw_config, gitmodules.c_str()); rc < 0)
    return std::unexpected(last_git_error(rc));
  Config config(raw_config);

  // Paths in the order the file declares them.
  std::vector<std::string> paths;
  git_config_iterator* it = nullptr;
  if (int rc = git_config_iterator_new(&it, config.get()); rc < 0) return std::unexpected(last_git_error(rc));
  git_config_entry* entry = nullptr;
  int rc;
  while ((rc = git_config_next(&entry, it)) == 0) {
    // Keys read "submodule.<name>.path" (section and variable lowercased;
    // the name may hold dots).
    const std::string_view key = entry->name != nullptr ? entry->name : "";
    constexpr std::string_view kSection = "submodule.", kVariable = ".path";
    if (key.size() > kSection.size() + kVariable.size() && key.starts_with(kSection) &&
        key.ends_with(kVariable) && entry->value != nullptr)
      paths.emplace_back(entry->value);
  }
  git_config_iterator_free(it);
  if (rc != GIT_ITEROVER) return std::unexpected(last_git_error(rc));

  for (const std::string& path : paths) {
    if (path.empty() || path.starts_with('/') || has_dot_component(path)) continue;
    if (filter != nullptr && filter->has_patterns && filter->match && refused_by_filter(*filter, path))
      continue;
    if (auto commit = recorded_commit(repository, path)) out.push_back(SubmoduleCommit{path, *commit});
  }
  return out;
}

}  // namespace varno::git
