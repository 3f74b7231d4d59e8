#include "git_access/commit_queries.hpp"

#include <git2.h>
#include <git2/sys/repository.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <unordered_map>

#include "base/utf8.hpp"
#include "git_access/tree_diff.hpp"

namespace varno::git {

namespace {

using Diff = std::unique_ptr<git_diff, GitDeleter<git_diff_free>>;
using Blob = std::unique_ptr<git_blob, GitDeleter<git_blob_free>>;
using Patch = std::unique_ptr<git_patch, GitDeleter<git_patch_free>>;

constexpr std::array<const char*, 34> kClassNames = {
    "NoMemory", "Os",       "Invalid", "Reference", "Zlib",     "Repository", "Config",    "Regex",    "Odb",
    "Index",    "Object",   "Net",     "Tag",       "Tree",     "Indexer",    "Ssl",       "Submodule", "Thread",
    "Stash",    "Checkout", "FetchHead", "Merge",   "Ssh",      "Filter",     "Revert",    "Callback", "CherryPick",
    "Describe", "Rebase",   "Filesystem", "Patch",  "Worktree", "Sha1",       "Http"};

const char* code_name(int code) {
  static constexpr std::array<const char*, 20> kFrom3 = {
      "NotFound", "Exists", "Ambiguous", "BufSize", "User",    "BareRepo", "UnbornBranch",
      "Unmerged", "NotFastForward", "InvalidSpec", "Conflict", "Locked", "Modified", "Auth",
      "Certificate", "Applied", "Peel", "Eof", "Invalid", "Uncommitted"};
  static constexpr std::array<const char*, 5> kFrom33 = {"HashsumMismatch", "IndexDirty", "ApplyFail", "Owner",
                                                          "Timeout"};
  if (code <= -3 && code >= -22) return kFrom3[static_cast<std::size_t>(-3 - code)];
  if (code <= -33 && code >= -37) return kFrom33[static_cast<std::size_t>(-33 - code)];
  return nullptr;
}

// What each query lets libgit2 read, checked on every call: the handle lives
// as long as its client, and the workspace may change under it. The
// configuration is read again whenever libgit2 finds it changed.
constexpr RepoFiles kObjects = RepoFiles::Open | RepoFiles::Objects;
constexpr RepoFiles kRefs = RepoFiles::Open | RepoFiles::Refs;
// A diff's deltas are read with the diff attributes (binary or text), which
// libgit2 loads from info/attributes too; the index is set aside meanwhile.
constexpr RepoFiles kDiffs = kObjects | RepoFiles::Attributes;

GitError phrase(const char* text) { return make_error(text); }
GitError libgit2_failure(int code) { return make_error(libgit2_error_text(code)); }

std::string oid_hex(const git_oid* id) {
  char buffer[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buffer, sizeof buffer, id);
  return std::string(buffer);
}

std::string valid_or_empty(const char* text) {
  if (text == nullptr) return {};
  std::string_view view(text);
  return base::is_valid_utf8(view) ? std::string(view) : std::string();
}

GitResult<Commit> lookup_commit(git_repository& repo, const Oid& id) {
  const git_oid oid = id.to_git();
  git_commit* raw = nullptr;
  if (git_commit_lookup(&raw, &repo, &oid) < 0) return std::unexpected(phrase("Failed to find commit"));
  return Commit(raw);
}

// The first parent's tree, or none when the commit has no parent or either
// lookup fails.
Tree first_parent_tree(const git_commit& commit) {
  if (git_commit_parentcount(&commit) == 0) return nullptr;
  git_commit* parent = nullptr;
  if (git_commit_parent(&parent, &commit, 0) < 0) return nullptr;
  Commit owned(parent);
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, parent) < 0) return nullptr;
  return Tree(tree);
}

GitResult<Diff> diff_trees(git_repository& repo, git_tree* base, git_tree* tree, const git_diff_options* options) {
  git_diff* raw = nullptr;
  if (int rc = git_diff_tree_to_tree(&raw, &repo, base, tree, options); rc < 0)
    return std::unexpected(libgit2_failure(rc));
  return Diff(raw);
}

// libgit2 reads the attributes of every changed path to tell text from
// binary, the worktree's ".gitattributes" files among them.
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

struct LineCounts {
  std::vector<CommitFileEntry>* files;
  std::unordered_map<std::string, std::int32_t> additions;
  std::unordered_map<std::string, std::int32_t> deletions;
};

CommitFileStatus status_of(git_delta_t status) {
  switch (status) {
    case GIT_DELTA_ADDED: return CommitFileStatus::Added;
    case GIT_DELTA_DELETED: return CommitFileStatus::Deleted;
    case GIT_DELTA_RENAMED: return CommitFileStatus::Renamed;
    default: return CommitFileStatus::Modified;
  }
}

// Comparing two trees needs no index, yet libgit2 reads the repository's
// index for the attributes that choose a file's diff driver, so a damaged
// index failed the whole query. While it lives, an empty index in memory
// stands in: attributes come from the working tree's files alone, as in
// git's own log. The next user of the handle loads the real index again.
class IndexSetAside {
 public:
  explicit IndexSetAside(git_repository& repo) : repo_(repo) {
    git_index* empty = nullptr;
    if (git_index_new(&empty) < 0) return;
    git_repository_set_index(&repo_, empty);
    git_index_free(empty);  // the repository holds its own reference
  }
  ~IndexSetAside() { git_repository_set_index(&repo_, nullptr); }
  IndexSetAside(const IndexSetAside&) = delete;
  IndexSetAside& operator=(const IndexSetAside&) = delete;

 private:
  git_repository& repo_;
};

// Where the commit's tree differs from its first parent's; none for a root
// commit, or when the quick walk fails (the full comparison then reports the
// failure as before).
std::optional<DifferingPaths> first_parent_changes(git_repository& repo, const git_tree* base, const git_tree& tree) {
  if (base == nullptr) return std::nullopt;
  auto differing = differing_paths(repo, Oid::from_git(*git_tree_id(base)), Oid::from_git(*git_tree_id(&tree)));
  if (!differing) return std::nullopt;
  return std::move(*differing);
}

// When the commit only gives regular files new contents, nothing is added,
// deleted or renamed: each file is compared with its old blob alone, by the
// same line diff with the same options, without a whole diff (whose
// configuration snapshot and rename pass cost more than the comparison of
// a few files). Files in path order, as a diff lists them. None when a blob
// or a comparison fails: the full comparison then reports it.
std::optional<std::vector<CommitFileEntry>> edited_files(git_repository& repo, const DifferingPaths& differing,
                                                         const git_diff_options& options) {
  std::vector<std::size_t> order(differing.paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return differing.paths[a] < differing.paths[b];
  });
  std::vector<CommitFileEntry> files;
  // Keyed by the reported path, as the full comparison counts lines.
  std::unordered_map<std::string, std::int32_t> additions, deletions;
  for (const std::size_t i : order) {
    const std::string& path = differing.paths[i];
    const auto& [old_id, new_id] = differing.file_edits[i];
    Blob old_blob, new_blob;
    for (auto [id, out] : {std::pair{&old_id, &old_blob}, std::pair{&new_id, &new_blob}}) {
      const git_oid gid = id->to_git();
      git_blob* raw = nullptr;
      if (git_blob_lookup(&raw, &repo, &gid) < 0) return std::nullopt;
      out->reset(raw);
    }
    git_patch* raw_patch = nullptr;
    if (git_patch_from_blobs(&raw_patch, old_blob.get(), path.c_str(), new_blob.get(), path.c_str(), &options) < 0)
      return std::nullopt;
    const Patch patch(raw_patch);
    std::size_t added = 0, deleted = 0;
    if (git_patch_line_stats(nullptr, &added, &deleted, patch.get()) < 0) return std::nullopt;
    std::string name = valid_or_empty(path.c_str());
    additions[name] += static_cast<std::int32_t>(added);
    deletions[name] += static_cast<std::int32_t>(deleted);
    files.push_back(CommitFileEntry{name, name, 0, 0, CommitFileStatus::Modified});
  }
  for (auto& file : files) {
    file.additions = additions[file.to];
    file.deletions = deletions[file.to];
  }
  return files;
}

GitResult<std::vector<CommitFileEntry>> commit_files(git_repository& repo, const git_commit& commit) {
  Tree base = first_parent_tree(commit);
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, &commit) < 0) return std::unexpected(phrase("Failed to get commit tree"));
  Tree tree(raw_tree);
  git_diff_options options;
  git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
  options.flags = GIT_DIFF_IGNORE_SUBMODULES;
  const IndexSetAside no_index(repo);
  auto changes = first_parent_changes(repo, base.get(), *tree);
  std::vector<char*> pathspec;
  if (changes) {
    if (changes->paths.empty()) return std::vector<CommitFileEntry>{};
    if (!changes->file_edits.empty()) {
      // The blob comparison reads the paths' attributes as a diff does.
      if (const char* workdir = git_repository_workdir(&repo)) {
        if (auto checked = check_attribute_files(workdir, changes->paths); !checked)
          return std::unexpected(std::move(checked.error()));
      }
      if (auto files = edited_files(repo, *changes, options)) return std::move(*files);
    }
    // The comparison visits the differing paths alone instead of every entry
    // of two whole trees, where that skips an unchanged subtree (narrowing
    // a flat tree would only add its own cost). Exact paths (no wildcards);
    // a directory's path takes in its contents.
    if (changes->unchanged_subtrees > 0) {
      for (std::string& path : changes->paths) pathspec.push_back(path.data());
      options.pathspec = git_strarray{pathspec.data(), pathspec.size()};
      options.flags |= GIT_DIFF_DISABLE_PATHSPEC_MATCH;
    }
  }
  auto diff = diff_trees(repo, base.get(), tree.get(), &options);
  if (!diff) return std::unexpected(std::move(diff.error()));
  if (auto checked = check_attributes_of(repo, **diff); !checked) return std::unexpected(std::move(checked.error()));
  git_diff_find_options find;
  git_diff_find_options_init(&find, GIT_DIFF_FIND_OPTIONS_VERSION);
  find.flags = GIT_DIFF_FIND_EXACT_MATCH_ONLY;
  find.rename_limit = 100000;
  if (int rc = git_diff_find_similar(diff->get(), &find); rc < 0) return std::unexpected(libgit2_failure(rc));

  std::vector<CommitFileEntry> files;
  LineCounts counts{&files, {}, {}};
  auto on_file = [](const git_diff_delta* delta, float, void* payload) -> int {
    auto* state = static_cast<LineCounts*>(payload);
    state->files->push_back(CommitFileEntry{valid_or_empty(delta->old_file.path), valid_or_empty(delta->new_file.path),
                                            0, 0, status_of(delta->status)});
    return 0;
  };
  auto on_line = [](const git_diff_delta* delta, const git_diff_hunk*, const git_diff_line* line, void* payload) -> int {
    auto* state = static_cast<LineCounts*>(payload);
    if (line->origin == GIT_DIFF_LINE_ADDITION) ++state->additions[valid_or_empty(delta->new_file.path)];
    else if (line->origin == GIT_DIFF_LINE_DELETION) ++state->deletions[valid_or_empty(delta->new_file.path)];
    return 0;
  };
  if (int rc = git_diff_foreach(diff->get(), on_file, nullptr, nullptr, on_line, &counts); rc < 0)
    return std::unexpected(libgit2_failure(rc));
  for (auto& file : files) {
    if (auto it = counts.additions.find(file.to); it != counts.additions.end()) file.additions = it->second;
    if (auto it = counts.deletions.find(file.to); it != counts.deletions.end()) file.deletions = it->second;
  }
  return files;
}

GitResult<Commit> head_commit(git_repository& repo) {
  git_reference* raw = nullptr;
  if (git_repository_head(&raw, &repo) < 0) return std::unexpected(phrase("Failed to get HEAD reference"));
  Reference head(raw);
  git_object* peeled = nullptr;
  if (git_reference_peel(&peeled, head.get(), GIT_OBJECT_COMMIT) < 0)
    return std::unexpected(phrase("Failed to peel to commit"));
  return Commit(reinterpret_cast<git_commit*>(peeled));
}

GitResult<Commit> first_parent(const git_commit& commit) {
  git_commit* parent = nullptr;
  if (int rc = git_commit_parent(&parent, &commit, 0); rc < 0) return std::unexpected(libgit2_failure(rc));
  return Commit(parent);
}

GitResult<Tree> commit_tree(const git_commit& commit) {
  git_tree* tree = nullptr;
  if (int rc = git_commit_tree(&tree, &commit); rc < 0) return std::unexpected(libgit2_failure(rc));
  return Tree(tree);
}

// Whether `commit` changes anything against `base` (none: everything added).
GitResult<bool> changes_files(git_repository& repo, git_tree* base, const git_commit& commit) {
  auto tree = commit_tree(commit);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto diff = diff_trees(repo, base, tree->get(), nullptr);
  if (!diff) return std::unexpected(std::move(diff.error()));
  return git_diff_num_deltas(diff->get()) > 0;
}

// A blob that loads, is not binary and is not empty.
std::optional<std::string> readable_prefix(git_object* object) {
  if (object == nullptr || git_object_type(object) != GIT_OBJECT_BLOB) return std::nullopt;
  auto* blob = reinterpret_cast<git_blob*>(object);
  if (git_blob_is_binary(blob) || git_blob_rawsize(blob) == 0) return std::nullopt;
  const auto size = static_cast<std::size_t>(std::min<git_object_size_t>(git_blob_rawsize(blob), 1000));
  return base::decode_lossy(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob)), size));
}

}  // namespace

std::string libgit2_error_text(int code) {
  const git_error* error = git_error_last();
  std::string text = error != nullptr && error->message != nullptr ? base::decode_lossy(error->message)
                                                                   : "an unknown git error occurred";
  if (error != nullptr && error->klass >= 1 && error->klass <= 34)
    text += "; class=" + std::string(kClassNames[static_cast<std::size_t>(error->klass - 1)]) + " (" +
            std::to_string(error->klass) + ")";
  if (const char* name = code_name(code)) text += "; code=" + std::string(name) + " (" + std::to_string(code) + ")";
  return text;
}

GitResult<CommitChainEntry> commit_chain_entry(git_repository& repo, const Oid& id, bool with_files) {
  if (auto checked = check_repository_files(repo, with_files ? kDiffs : kObjects); !checked)
    return std::unexpected(std::move(checked.error()));
  auto commit = lookup_commit(repo, id);
  if (!commit) return std::unexpected(std::move(commit.error()));
  const git_commit& c = **commit;
  CommitChainEntry entry;
  entry.sha = oid_hex(git_commit_id(&c));
  entry.date = static_cast<double>(git_commit_time(&c)) * 1000.0;
  entry.message = valid_or_empty(git_commit_message(&c));
  if (const git_signature* author = git_commit_author(&c)) entry.author = valid_or_empty(author->name);
  for (unsigned i = 0; i < git_commit_parentcount(&c); ++i) entry.parents.push_back(oid_hex(git_commit_parent_id(&c, i)));
  if (with_files) {
    auto files = commit_files(repo, c);
    if (!files) return std::unexpected(std::move(files.error()));
    entry.files = std::move(*files);
  }
  return entry;
}

GitResult<std::vector<Oid>> commit_parent_ids(git_repository& repo, const Oid& id) {
  if (auto checked = check_repository_files(repo, kObjects); !checked)
    return std::unexpected(std::move(checked.error()));
  auto commit = lookup_commit(repo, id);
  if (!commit) return std::unexpected(std::move(commit.error()));
  std::vector<Oid> parents;
  for (unsigned i = 0; i < git_commit_parentcount(commit->get()); ++i)
    parents.push_back(Oid::from_git(*git_commit_parent_id(commit->get(), i)));
  return parents;
}

GitResult<std::optional<std::string>> repo_head_sha(git_repository& repo) {
  if (auto checked = check_repository_files(repo, kRefs); !checked)
    return std::unexpected(std::move(checked.error()));
  git_reference* raw = nullptr;
  if (int rc = git_repository_head(&raw, &repo); rc < 0) {
    if (rc == GIT_EUNBORNBRANCH || rc == GIT_ENOTFOUND) return std::optional<std::string>();
    return std::unexpected(make_error("Failed to get repository head: " + libgit2_error_text(rc)));
  }
  Reference head(raw);
  git_reference* resolved_raw = nullptr;
  if (int rc = git_reference_resolve(&resolved_raw, head.get()); rc < 0)
    return std::unexpected(make_error("Failed to get root SHA: " + libgit2_error_text(rc)));
  Reference resolved(resolved_raw);
  const git_oid* target = git_reference_target(resolved.get());
  if (target == nullptr) return std::unexpected(make_error("Failed to get root SHA: Failed to get root SHA"));
  return std::optional<std::string>(oid_hex(target));
}

GitResult<std::string> verify_commit(git_repository& repo, std::int64_t now_seconds) {
  if (auto checked = check_repository_files(repo, kRefs | kObjects); !checked)
    return std::unexpected(std::move(checked.error()));
  auto start = head_commit(repo);
  if (!start) return std::unexpected(std::move(start.error()));
  if (now_seconds < std::numeric_limits<std::int64_t>::min() + 2592000)
    return std::unexpected(phrase("Failed to calculate one month ago"));
  const std::int64_t cutoff = now_seconds - 2592000;

  Commit current = std::move(*start);
  for (;;) {
    const git_time_t time = git_commit_time(current.get());
    if (time < 0) return std::unexpected(phrase("Invalid commit timestamp"));
    const bool has_parent = git_commit_parentcount(current.get()) > 0;
    if (time > cutoff && has_parent) {
      auto parent = first_parent(*current);
      if (!parent) return std::unexpected(std::move(parent.error()));
      current = std::move(*parent);
      continue;
    }
    Tree base;
    if (has_parent) {
      auto parent = first_parent(*current);
      if (!parent) return std::unexpected(std::move(parent.error()));
      auto tree = commit_tree(**parent);
      if (!tree) return std::unexpected(std::move(tree.error()));
      base = std::move(*tree);
    }
    auto changes = changes_files(repo, base.get(), *current);
    if (!changes) return std::unexpected(std::move(changes.error()));
    if (*changes) return oid_hex(git_commit_id(current.get()));
    if (!has_parent) break;
    auto parent = first_parent(*current);
    if (!parent) return std::unexpected(std::move(parent.error()));
    current = std::move(*parent);
  }

  // The root commit was reached and changes nothing: the newest commit that
  // changes anything, whatever its age.
  auto again = head_commit(repo);
  if (!again) return std::unexpected(std::move(again.error()));
  current = std::move(*again);
  for (;;) {
    Tree base = first_parent_tree(*current);
    auto changes = changes_files(repo, base.get(), *current);
    if (!changes) return std::unexpected(std::move(changes.error()));
    if (*changes) return oid_hex(git_commit_id(current.get()));
    if (git_commit_parentcount(current.get()) == 0) return std::unexpected(phrase("No suitable commit found"));
    auto parent = first_parent(*current);
    if (!parent) return std::unexpected(std::move(parent.error()));
    current = std::move(*parent);
  }
}

GitResult<CommitVerifyData> commit_verify_data(git_repository& repo, const Oid& id) {
  if (auto checked = check_repository_files(repo, kDiffs); !checked)
    return std::unexpected(std::move(checked.error()));
  auto commit = lookup_commit(repo, id);
  if (!commit) return std::unexpected(std::move(commit.error()));
  CommitVerifyData data;
  data.commit_time = git_commit_time(commit->get());
  git_tree* raw_tree = nullptr;
  if (git_commit_tree(&raw_tree, commit->get()) < 0) return std::unexpected(phrase("Failed to get commit tree"));
  Tree tree(raw_tree);
  Tree base = first_parent_tree(**commit);
  const IndexSetAside no_index(repo);
  auto diff = diff_trees(repo, base.get(), tree.get(), nullptr);
  if (!diff) return std::unexpected(std::move(diff.error()));
  if (auto checked = check_attributes_of(repo, **diff); !checked) return std::unexpected(std::move(checked.error()));

  std::vector<std::string> candidates;
  auto on_file = [](const git_diff_delta* delta, float, void* payload) -> int {
    const char* path = delta->new_file.path;
    if (path != nullptr && base::is_valid_utf8(path)) static_cast<std::vector<std::string>*>(payload)->emplace_back(path);
    return 0;
  };
  if (int rc = git_diff_foreach(diff->get(), on_file, nullptr, nullptr, nullptr, &candidates); rc < 0)
    return std::unexpected(libgit2_failure(rc));
  std::sort(candidates.begin(), candidates.end());  // byte order

  for (const std::string& path : candidates) {
    git_tree_entry* raw_entry = nullptr;
    if (git_tree_entry_bypath(&raw_entry, tree.get(), path.c_str()) < 0) continue;
    TreeEntry entry(raw_entry);
    git_object* raw_object = nullptr;
    if (git_tree_entry_to_object(&raw_object, &repo, entry.get()) < 0) continue;
    Object object(raw_object);
    if (auto content = readable_prefix(object.get())) {
      data.file_content = std::move(*content);
      data.file_path = path;
      return data;
    }
  }

  // Files of a tree first, in tree order; subdirectories are searched last
  // first, from a stack.
  std::vector<Tree> stack;
  stack.push_back(std::move(tree));
  while (!stack.empty()) {
    Tree current = std::move(stack.back());
    stack.pop_back();
    const std::size_t count = git_tree_entrycount(current.get());
    for (std::size_t i = 0; i < count; ++i) {
      const git_tree_entry* entry = git_tree_entry_byindex(current.get(), i);
      const git_object_t type = git_tree_entry_type(entry);
      if (type != GIT_OBJECT_TREE && type != GIT_OBJECT_BLOB) continue;
      git_object* raw_object = nullptr;
      if (int rc = git_tree_entry_to_object(&raw_object, &repo, entry); rc < 0)
        return std::unexpected(libgit2_failure(rc));
      Object object(raw_object);
      if (type == GIT_OBJECT_TREE) {
        if (git_object_type(object.get()) == GIT_OBJECT_TREE)
          stack.emplace_back(reinterpret_cast<git_tree*>(object.release()));
        continue;
      }
      if (auto content = readable_prefix(object.get())) {
        data.file_content = std::move(*content);
        data.file_path = valid_or_empty(git_tree_entry_name(entry));
        return data;
      }
    }
  }
  return std::unexpected(phrase("No suitable file found in the commit"));
}

GitResult<std::int32_t> total_commit_count(git_repository& repo) {
  if (auto checked = check_repository_files(repo, kRefs | kObjects); !checked)
    return std::unexpected(std::move(checked.error()));
  git_revwalk* raw = nullptr;
  if (git_revwalk_new(&raw, &repo) < 0) return std::unexpected(phrase("Failed to create revwalk"));
  Revwalk walk(raw);
  if (int rc = git_revwalk_push_head(walk.get()); rc < 0) return std::unexpected(libgit2_failure(rc));
  std::int32_t count = 0;
  git_oid oid;
  for (;;) {
    const int rc = git_revwalk_next(&oid, walk.get());
    if (rc == GIT_ITEROVER) return count;
    // A failed step ends the walk: counting it would give a wrong number,
    // and retrying could loop forever on a damaged history.
    if (rc < 0) return std::unexpected(libgit2_failure(rc));
    if (count < std::numeric_limits<std::int32_t>::max()) ++count;
  }
}

GitResult<void> commit_exists(git_repository& repo, const Oid& id) {
  if (auto checked = check_repository_files(repo, kObjects); !checked)
    return std::unexpected(std::move(checked.error()));
  auto commit = lookup_commit(repo, id);
  if (!commit) return std::unexpected(std::move(commit.error()));
  return {};
}

}  // namespace varno::git
