#include "git_access/repository_info.hpp"

#include <git2.h>

#include "git_access/worktree_status.hpp"

namespace varno::git {

std::optional<std::filesystem::path> worktree_dir(git_repository& repository) {
  const char* workdir = git_repository_workdir(&repository);
  if (workdir == nullptr) return std::nullopt;
  return std::filesystem::path(workdir);
}

std::filesystem::path git_dir(git_repository& repository) { return git_repository_path(&repository); }

HeadRef read_head_ref(git_repository& repository) {
  HeadRef state;
  git_reference* head = nullptr;
  if (git_reference_lookup(&head, &repository, "HEAD") != 0) return state;
  Reference head_owner(head);
  if (git_reference_type(head) == GIT_REFERENCE_DIRECT) {
    if (const git_oid* id = git_reference_target(head)) state.commit = Oid::from_git(*id);
    return state;
  }
  const char* target = git_reference_symbolic_target(head);
  if (target == nullptr) return state;
  git_reference* branch = nullptr;
  if (git_reference_lookup(&branch, &repository, target) != 0) return state;  // unborn
  Reference branch_owner(branch);
  state.branch = target;
  if (git_reference_type(branch) == GIT_REFERENCE_DIRECT) {
    if (const git_oid* id = git_reference_target(branch)) state.commit = Oid::from_git(*id);
  }
  return state;
}

GitResult<Oid> resolve_head(git_repository& repository) {
  git_oid head;
  if (const int rc = git_reference_name_to_id(&head, &repository, "HEAD"); rc < 0)
    return std::unexpected(last_git_error(rc));
  return Oid::from_git(head);
}

GitResult<Oid> commit_tree_id(git_repository& repository, const Oid& commit) {
  const git_oid id = commit.to_git();
  git_commit* raw = nullptr;
  if (const int rc = git_commit_lookup(&raw, &repository, &id); rc != 0) return std::unexpected(last_git_error(rc));
  Commit owner(raw);
  return Oid::from_git(*git_commit_tree_id(raw));
}

GitResult<Tree> lookup_tree(git_repository& repository, const Oid& tree) {
  const git_oid id = tree.to_git();
  git_tree* raw = nullptr;
  if (const int rc = git_tree_lookup(&raw, &repository, &id); rc != 0) return std::unexpected(last_git_error(rc));
  return Tree(raw);
}

GitResult<std::vector<Oid>> local_branch_commits(git_repository& repository) {
  git_reference_iterator* raw_iterator = nullptr;
  if (const int rc = git_reference_iterator_glob_new(&raw_iterator, &repository, "refs/heads/*"); rc != 0)
    return std::unexpected(last_git_error(rc));
  ReferenceIterator iterator(raw_iterator);
  std::vector<Oid> commits;
  git_reference* reference = nullptr;
  while (git_reference_next(&reference, iterator.get()) == 0) {
    Reference owner(reference);
    git_object* peeled = nullptr;
    if (git_reference_peel(&peeled, reference, GIT_OBJECT_COMMIT) != 0) continue;
    Object peeled_owner(peeled);
    commits.push_back(Oid::from_git(*git_object_id(peeled)));
  }
  return commits;
}

std::optional<GitIndex> GitIndex::open(git_repository& repository) {
  if (!reject_truncated_git_index(git_dir(repository))) return std::nullopt;
  git_index* raw = nullptr;
  if (git_repository_index(&raw, &repository) != 0) return std::nullopt;
  return GitIndex(Index(raw));
}

bool GitIndex::tracks(const std::string& path) const {
  return git_index_get_bypath(index_.get(), path.c_str(), 0) != nullptr;
}

std::vector<GitIndex::Entry> GitIndex::entries() const {
  std::vector<Entry> out;
  const std::size_t count = git_index_entrycount(index_.get());
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const git_index_entry* entry = git_index_get_byindex(index_.get(), i);
    if (entry == nullptr) continue;
    out.push_back({entry->file_size, (entry->flags_extended & GIT_INDEX_ENTRY_SKIP_WORKTREE) != 0});
  }
  return out;
}

std::optional<std::string> refuse_worktree(const std::filesystem::path& path) {
  // What a workspace's set-up reads: HEAD and its branch, and the index.
  auto repository = open_repository(path, RepoFiles::Head | RepoFiles::Index);
  if (!repository) {
    if (repository.error().not_regular_file) return repository.error().text;
    return "cannot index repository without Git";
  }
  if (git_repository_is_bare(repository->get())) return "no worktree associated with repository";
  if (auto loaded = load_git_index(**repository); !loaded) return loaded.error().message();
  return std::nullopt;
}

void limit_pack_maps(std::size_t window_bytes, std::size_t mapped_limit_bytes) {
  ensure_git_library();
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_SIZE, window_bytes);
  git_libgit2_opts(GIT_OPT_SET_MWINDOW_MAPPED_LIMIT, mapped_limit_bytes);
}

}  // namespace varno::git
