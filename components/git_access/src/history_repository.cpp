#include "git_access/history_repository.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <string>

#include "git_access/repository_files.hpp"

namespace varno::git {
namespace {

std::filesystem::path without_trailing_slash(const char* path) {
  std::string text = path ? path : "";
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

GitResult<Oid> peel_to_commit(git_reference& ref) {
  git_object* object = nullptr;
  if (int rc = git_reference_peel(&object, &ref, GIT_OBJECT_COMMIT); rc < 0) return std::unexpected(last_git_error(rc));
  Object owned(object);
  return Oid::from_git(*git_object_id(object));
}

void add_unique(std::vector<NamedCommit>& refs, std::string name, const Oid& commit) {
  if (std::ranges::any_of(refs, [&](const NamedCommit& r) { return r.commit == commit; })) return;
  refs.push_back({std::move(name), commit});
}

}  // namespace

std::filesystem::path git_dir_of(git_repository& repo) { return without_trailing_slash(git_repository_path(&repo)); }

std::filesystem::path common_dir_of(git_repository& repo) {
  const char* common = git_repository_commondir(&repo);
  return common ? without_trailing_slash(common) : git_dir_of(repo);
}

std::filesystem::path objects_dir_of(git_repository& repo) {
  git_buf buf = GIT_BUF_INIT;
  std::filesystem::path out = common_dir_of(repo) / "objects";
  if (git_repository_item_path(&buf, &repo, GIT_REPOSITORY_ITEM_OBJECTS) == 0) out = without_trailing_slash(buf.ptr);
  git_buf_dispose(&buf);
  return out;
}

GitResult<bool> config_sets_key(git_repository& repo, const std::string& key) {
  git_config* raw = nullptr;
  if (int rc = git_repository_config_snapshot(&raw, &repo); rc < 0) return std::unexpected(last_git_error(rc));
  Config config(raw);
  // A plain walk over every entry: libgit2's pattern iterator leaks its
  // match data on entries that do not match.
  git_config_iterator* it = nullptr;
  if (int rc = git_config_iterator_new(&it, raw); rc < 0) return std::unexpected(last_git_error(rc));
  git_config_entry* entry = nullptr;
  bool found = false;
  int rc = 0;
  while (!found && (rc = git_config_next(&entry, it)) == 0) found = entry->name != nullptr && key == entry->name;
  git_config_iterator_free(it);
  // A read that failed is not "not set": the caller refuses on this answer.
  if (!found && rc < 0 && rc != GIT_ITEROVER) return std::unexpected(last_git_error(rc));
  return found;
}

bool is_shallow(git_repository& repo) {
  struct stat st{};
  const std::filesystem::path shallow = git_dir_of(repo) / "shallow";
  return ::stat(shallow.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

GitResult<std::optional<ObjectHeader>> read_object_header(git_odb& odb, const Oid& id) {
  const git_oid gid = id.to_git();
  std::size_t size = 0;
  git_object_t type = GIT_OBJECT_INVALID;
  if (int rc = git_odb_read_header(&size, &type, &odb, &gid); rc < 0) {
    if (rc == GIT_ENOTFOUND) return std::nullopt;
    return std::unexpected(last_git_error(rc));
  }
  return ObjectHeader{type, size};
}

std::expected<std::vector<NamedCommit>, RefFailure> read_history_refs(git_repository& repo) {
  std::vector<NamedCommit> refs;
  git_reference* raw = nullptr;
  int rc = git_repository_head(&raw, &repo);
  if (rc == GIT_EUNBORNBRANCH) return refs;
  if (rc < 0) return std::unexpected(RefFailure{"HEAD", false, last_git_error(rc)});
  Reference head(raw);
  auto head_commit = peel_to_commit(*head);
  if (!head_commit) return std::unexpected(RefFailure{"HEAD", true, head_commit.error()});
  const bool detached = git_repository_head_detached(&repo) == 1;
  refs.push_back({detached ? std::string("HEAD") : std::string(git_reference_name(head.get())), *head_commit});

  // The other refs read are checked first: the repository was opened for
  // HEAD's alone, so that a planted file among refs never read leaves the
  // history answering.
  const std::string origin_head = "refs/remotes/origin/HEAD";
  if (auto checked = check_ref_names(repository_dirs(repo), std::span(&origin_head, 1)); !checked)
    return std::unexpected(RefFailure{origin_head, false, std::move(checked.error())});
  if (git_reference_lookup(&raw, &repo, origin_head.c_str()) == 0) {
    Reference origin(raw);
    std::string name = git_reference_type(raw) == GIT_REFERENCE_SYMBOLIC ? git_reference_symbolic_target(raw)
                                                                          : "refs/remotes/origin/HEAD";
    if (auto commit = peel_to_commit(*origin)) add_unique(refs, std::move(name), *commit);
  }

  if (!detached) {
    git_buf upstream = GIT_BUF_INIT;
    std::string name;
    if (git_branch_upstream_name(&upstream, &repo, git_reference_name(head.get())) == 0) name = upstream.ptr;
    git_buf_dispose(&upstream);
    if (!name.empty()) {
      if (auto checked = check_ref_names(repository_dirs(repo), std::span(&name, 1)); !checked)
        return std::unexpected(RefFailure{name, false, std::move(checked.error())});
    }
  }
  if (!detached && git_branch_upstream(&raw, head.get()) == 0) {
    Reference upstream(raw);
    if (auto commit = peel_to_commit(*upstream)) add_unique(refs, git_reference_name(raw), *commit);
  }
  return refs;
}

}  // namespace varno::git
