/*
 * Works out which files a commit changes against its first parent, with a status and the added and
 * deleted line counts of each. ChainFiles::of reads both trees through a cache kept from commit to
 * commit, derives the deltas itself, pairs identical files as renames and then diffs the contents
 * delta by delta. When a delta involves a submodule, the whole commit goes to
 * library_commit_files, which has libgit2 make and walk the diff. Both ways share the diff
 * options, the rename limit and LineCounts, so their results have the same form.
 */
#include "git_access/commit_files.hpp"

#include <unordered_map>
#include <unordered_set>

#include "diff_drivers.hpp"
#include "exact_renames.hpp"
#include "git_access/commit_queries.hpp"
#include "git_access/repository_files.hpp"
#include "library_diff.hpp"
#include "tree_changes.hpp"

namespace varno::git {

namespace {

using detail::DeltaStatus;
using detail::FileDelta;
using detail::UncheckedObject;
using Patch = std::unique_ptr<git_patch, GitDeleter<git_patch_free>>;

// The rename limit the chain asks of libgit2.
constexpr std::size_t kRenameLimit = 100000;

// Reads the thread's last libgit2 error, so it must run straight after the failed call, before
// another libgit2 call can replace or clear that error.
GitError libgit2_failure(int code) { return make_error(libgit2_error_text(code)); }

// Whatever is not an addition, deletion or rename, such as a type change, is reported as Modified.
CommitFileStatus status_of(git_delta_t status) {
  switch (status) {
    case GIT_DELTA_ADDED: return CommitFileStatus::Added;
    case GIT_DELTA_DELETED: return CommitFileStatus::Deleted;
    case GIT_DELTA_RENAMED: return CommitFileStatus::Renamed;
    default: return CommitFileStatus::Modified;
  }
}

CommitFileStatus status_of(DeltaStatus status) {
  switch (status) {
    case DeltaStatus::Added: return CommitFileStatus::Added;
    case DeltaStatus::Deleted: return CommitFileStatus::Deleted;
    case DeltaStatus::Renamed: return CommitFileStatus::Renamed;
    default: return CommitFileStatus::Modified;
  }
}

// Used by both the delta-by-delta count and the library diff; a change here has to suit both, or
// the same commit could get different counts depending on the way taken.
git_diff_options diff_options() {
  git_diff_options options;
  git_diff_options_init(&options, GIT_DIFF_OPTIONS_VERSION);
  options.flags = GIT_DIFF_IGNORE_SUBMODULES;
  return options;
}

// Lines are counted under the reported new path, and each file takes the
// counts of its own new path, as the chain has always reported them.
struct LineCounts {
  // The keys are the valid_or_empty text of the new path, the same text that goes into
  // CommitFileEntry::to, so that assign finds them. Files with equal text share one sum.
  std::unordered_map<std::string, std::int32_t> additions;
  std::unordered_map<std::string, std::int32_t> deletions;

  // Runs once all deltas are counted, as a later delta may still add to a key. A file without an
  // entry keeps the 0 it was created with.
  void assign(std::vector<CommitFileEntry>& files) const {
    for (auto& file : files) {
      if (auto it = additions.find(file.to); it != additions.end()) file.additions = it->second;
      if (auto it = deletions.find(file.to); it != deletions.end()) file.deletions = it->second;
    }
  }
};

// Folds the class and code of an error into its text, for errors that carry their own details
// rather than leaving them in libgit2's last error.
GitError shown(const GitError& error) { return make_error(libgit2_error_text(error)); }

// The object's type is known only after the read, so an id that names a tree or commit fails here.
// Code and class are set before shown, which makes the text end in "; class=Invalid (3);
// code=NotFound (-3)".
GitResult<UncheckedObject> read_blob(git_odb& odb, const Oid& id) {
  auto object = detail::read_unchecked(odb, id);
  if (!object) return std::unexpected(shown(object.error()));
  if (object->type() != GIT_OBJECT_BLOB) {
    GitError error = make_error("object " + id.hex() + " is not a blob");
    error.code = GIT_ENOTFOUND;
    error.klass = GIT_ERROR_INVALID;
    return std::unexpected(shown(error));
  }
  return object;
}

// The lines one delta adds and deletes, by the same line diff with the same
// options as a whole diff's walk: the driver of the path chooses binary
// (nothing counted), text, or a look at the contents.
GitResult<void> count_lines(git_repository& repo, git_odb& odb, detail::DiffDrivers* drivers, const FileDelta& delta,
                            const git_diff_options& options, LineCounts& counts) {
  // A mode of 0 marks a side that does not exist: no old side for an added file, no new side for a
  // deleted one.
  const bool has_old = delta.old_file.mode != 0;
  const bool has_new = delta.new_file.mode != 0;
  // Equal ids mean equal contents, as in an exact rename or a change of mode alone, so neither
  // blob is read. The caller still lists the file, with zero counts.
  if (has_old && has_new && delta.old_file.id == delta.new_file.id) return {};
  // The library asks each side's path; they differ only for renames and
  // copies, which bring nothing here unless their contents differ. No
  // drivers: the contents decide for every path.
  GitResult<std::uint32_t> flags = 0u;
  if (drivers != nullptr) flags = drivers->flags_for(repo, has_new ? delta.new_file.path : delta.old_file.path);
  if (!flags) return std::unexpected(std::move(flags.error()));
  // Returning before the reads means that a path forced to binary costs no blob access.
  if (*flags & GIT_DIFF_FORCE_BINARY) return {};
  UncheckedObject old_blob, new_blob;
  if (has_old) {
    auto blob = read_blob(odb, delta.old_file.id);
    if (!blob) return std::unexpected(std::move(blob.error()));
    old_blob = std::move(*blob);
  }
  if (has_new) {
    auto blob = read_blob(odb, delta.new_file.id);
    if (!blob) return std::unexpected(std::move(blob.error()));
    new_blob = std::move(*blob);
  }
  // The flags belong to this one path, so they go into a copy; the options passed in serve the
  // next deltas too.
  git_diff_options with_driver = options;
  with_driver.flags |= *flags;
  git_patch* raw = nullptr;
  // A missing side is passed as null, which libgit2 treats as empty, so a new text file of 10
  // lines counts 10 additions. The patch refers to these buffers without copying them: both blobs
  // are declared before it and so outlive it.
  if (int rc = git_patch_from_buffers(&raw, has_old ? old_blob.bytes().data() : nullptr, old_blob.bytes().size(),
                                      delta.old_file.path.c_str(), has_new ? new_blob.bytes().data() : nullptr,
                                      new_blob.bytes().size(), delta.new_file.path.c_str(), &with_driver);
      rc < 0)
    return std::unexpected(libgit2_failure(rc));
  const Patch patch(raw);
  std::size_t added = 0, deleted = 0;
  if (int rc = git_patch_line_stats(nullptr, &added, &deleted, patch.get()); rc < 0)
    return std::unexpected(libgit2_failure(rc));
  const std::string key = detail::valid_or_empty(delta.new_file.path);
  if (added > 0) counts.additions[key] += static_cast<std::int32_t>(added);
  if (deleted > 0) counts.deletions[key] += static_cast<std::int32_t>(deleted);
  return {};
}

// The worktree-relative directories of the deltas' paths, each once ("":
// the root).
std::vector<std::string> directories_of(const std::vector<FileDelta>& deltas) {
  std::vector<std::string> dirs{""};
  // The views point into the deltas' own strings, which stay put during the loop. Views into dirs
  // would dangle once the vector grows and moves its short strings.
  std::unordered_set<std::string_view> seen{""};
  for (const FileDelta& d : deltas) {
    for (const std::string* path : {&d.old_file.path, &d.new_file.path}) {
      // Each slash ends one parent directory: "a/b/c.txt" yields "a" and then "a/b", while the
      // file name itself is never added.
      for (std::size_t slash = path->find('/'); slash != std::string::npos; slash = path->find('/', slash + 1)) {
        const std::string_view dir(path->data(), slash);
        if (seen.insert(dir).second) dirs.emplace_back(dir);
      }
    }
  }
  return dirs;
}

// A submodule entry added or removed: its one line "Subproject commit ..."
// is text the library makes itself, under the attributes of its path.
bool touches_submodule(const std::vector<FileDelta>& deltas) {
  // One such delta is enough to hand over the whole commit, since a gitlink's id names a commit of
  // another repository and read_blob could not supply its text.
  for (const FileDelta& d : deltas)
    if (detail::is_gitlink_mode(d.old_file.mode) || detail::is_gitlink_mode(d.new_file.mode)) return true;
  return false;
}

GitResult<Tree> tree_object(git_repository& repo, const Oid& id) {
  const git_oid gid = id.to_git();
  git_tree* raw = nullptr;
  if (int rc = git_tree_lookup(&raw, &repo, &gid); rc < 0) return std::unexpected(libgit2_failure(rc));
  return Tree(raw);
}

}  // namespace

namespace detail {

// Lives as long as the ChainFiles object and is changed by each call of its method, so calls on
// one object must not overlap.
struct ChainState {
  TreeCache trees;
  DiffDrivers drivers;
};

}  // namespace detail

ChainFiles::ChainFiles() : state_(std::make_unique<detail::ChainState>()) {}
// Defaulted here, where ChainState is complete, because unique_ptr needs the full type to delete
// it.
ChainFiles::~ChainFiles() = default;

GitResult<std::vector<CommitFileEntry>> ChainFiles::of(git_repository& repo, const git_commit& commit) {
  detail::TreeCache& trees = state_->trees;
  trees.next_commit();
  auto odb = detail::repository_odb(repo);
  if (!odb) return std::unexpected(shown(odb.error()));
  const Oid tree_id = Oid::from_git(*git_commit_tree_id(&commit));
  auto tree = trees.read(**odb, tree_id);
  if (!tree) return std::unexpected(make_error("Failed to get commit tree"));
  // The first parent's tree; when it cannot be had, everything is added.
  std::shared_ptr<const detail::StoredTree> base;
  // Set only together with base, so the two always agree on whether there is a parent tree to
  // compare with.
  std::optional<Oid> base_id;
  if (git_commit_parentcount(&commit) > 0) {
    git_commit* parent = nullptr;
    if (git_commit_parent(&parent, &commit, 0) == 0) {
      const Commit owned(parent);
      const Oid id = Oid::from_git(*git_commit_tree_id(parent));
      if (auto read = trees.read(**odb, id)) {
        base = std::move(*read);
        base_id = id;
      }
    }
    // A parent that cannot be looked up is tolerated, so its error is cleared lest a later failure
    // report it as its own.
    git_error_clear();
  }
  // Without a parent tree base_id is empty and never equals tree_id, so a root commit goes on to
  // have its files listed as added.
  if (base_id == tree_id) return std::vector<CommitFileEntry>{};

  auto deltas = detail::tree_changes(trees, **odb, base, *tree);
  if (!deltas) return std::unexpected(shown(deltas.error()));
  // Decided before renames are paired, as library_commit_files starts from the trees and does its
  // own pairing.
  if (touches_submodule(*deltas)) {
    auto whole = tree_object(repo, tree_id);
    if (!whole) return std::unexpected(make_error("Failed to get commit tree"));
    Tree whole_base;
    if (base_id) {
      auto read = tree_object(repo, *base_id);
      if (read) whole_base = std::move(*read);
      git_error_clear();
    }
    return library_commit_files(repo, whole_base.get(), **whole);
  }
  // A bare repository has no working directory, hence no attribute files there to check. The check
  // precedes the first question to the drivers, so a failure stops the listing early.
  if (const char* workdir = git_repository_workdir(&repo)) {
    std::vector<std::string> paths;
    paths.reserve(deltas->size() * 2);
    for (const FileDelta& d : *deltas) {
      paths.push_back(d.old_file.path);
      if (d.new_file.path != d.old_file.path) paths.push_back(d.new_file.path);
    }
    if (auto checked = check_attribute_files(workdir, paths); !checked) return std::unexpected(std::move(checked.error()));
  }
  // Changes the deltas in place, so the loop below already sees a deleted and an added file of the
  // same contents as one renamed delta.
  if (auto paired = detail::pair_identical_files(repo, *deltas, kRenameLimit); !paired)
    return std::unexpected(std::move(paired.error()));

  const detail::IndexSetAside no_index(repo);
  const git_diff_options options = diff_options();
  detail::DiffDrivers* drivers = &state_->drivers;
  // When contents decide for every directory involved, a null pointer spares count_lines the
  // driver lookup for each path.
  if (drivers->contents_decide(repo, directories_of(*deltas))) drivers = nullptr;
  std::vector<CommitFileEntry> files;
  files.reserve(deltas->size());
  LineCounts counts;
  for (const FileDelta& d : *deltas) {
    if (auto counted = count_lines(repo, **odb, drivers, d, options, counts); !counted)
      return std::unexpected(std::move(counted.error()));
    files.push_back(CommitFileEntry{detail::valid_or_empty(d.old_file.path), detail::valid_or_empty(d.new_file.path), 0,
                                    0, status_of(d.status)});
  }
  counts.assign(files);
  return files;
}

// A null base is allowed and makes every file of the tree an added one.
GitResult<std::vector<CommitFileEntry>> library_commit_files(git_repository& repo, git_tree* base, git_tree& tree) {
  const detail::IndexSetAside no_index(repo);
  const git_diff_options options = diff_options();
  auto diff = detail::library_diff(repo, base, &tree, &options);
  if (!diff) return std::unexpected(std::move(diff.error()));
  // Has to pass before git_diff_foreach, which loads the diff attributes to tell binary files from
  // text.
  if (auto checked = detail::check_attributes_of(repo, **diff); !checked) return std::unexpected(std::move(checked.error()));
  git_diff_find_options find;
  git_diff_find_options_init(&find, GIT_DIFF_FIND_OPTIONS_VERSION);
  find.flags = GIT_DIFF_FIND_EXACT_MATCH_ONLY;
  find.rename_limit = kRenameLimit;
  // Rewrites the diff's deltas, so it must come before the walk for renames to appear as one file.
  if (int rc = git_diff_find_similar(diff->get(), &find); rc < 0) return std::unexpected(libgit2_failure(rc));

  // The callbacks are plain C function pointers and cannot capture, so files and counts reach them
  // together through the payload pointer.
  struct Walk {
    std::vector<CommitFileEntry> files;
    LineCounts counts;
  } walk;
  auto on_file = [](const git_diff_delta* delta, float, void* payload) -> int {
    auto* state = static_cast<Walk*>(payload);
    state->files.push_back(CommitFileEntry{detail::valid_or_empty(delta->old_file.path),
                                           detail::valid_or_empty(delta->new_file.path), 0, 0,
                                           status_of(delta->status)});
    return 0;
  };
  auto on_line = [](const git_diff_delta* delta, const git_diff_hunk*, const git_diff_line* line, void* payload) -> int {
    auto* state = static_cast<Walk*>(payload);
    // Only these two origins count; context lines and the markers about a missing final newline
    // have other origins and are passed over.
    if (line->origin == GIT_DIFF_LINE_ADDITION) ++state->counts.additions[detail::valid_or_empty(delta->new_file.path)];
    else if (line->origin == GIT_DIFF_LINE_DELETION) ++state->counts.deletions[detail::valid_or_empty(delta->new_file.path)];
    return 0;
  };
  if (int rc = git_diff_foreach(diff->get(), on_file, nullptr, nullptr, on_line, &walk); rc < 0)
    return std::unexpected(libgit2_failure(rc));
  walk.counts.assign(walk.files);
  // A member of a local object is not moved implicitly on return, so without std::move the vector
  // would be copied.
  return std::move(walk.files);
}

}  // namespace varno::git
