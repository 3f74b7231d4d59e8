// The files a commit changes against its first parent, with their added and
// deleted lines, as the editor's commit chain lists them: what libgit2's
// tree-to-tree diff (submodules ignored), its pairing of identical files and
// a walk of its lines report, computed from the stored trees. Only the
// subtrees that differ are read, and the trees one commit's comparison read
// serve its parent's. A commit that adds or removes a submodule entry is
// left to the library's own comparison of the whole trees.
//
// Files come in libgit2's delta order: by path, a deletion before the
// addition that replaces it with another kind of entry; after a rename by
// path (the new one of a renamed file), then by kind. Paths that are not
// valid UTF-8 read as "". Each file's counts are those of all the files
// reported under its new path.
//
// Thread safety: a ChainFiles belongs to one walk down a chain; each call
// runs on the calling thread with the repository handle held exclusively.
#pragma once

#include <git2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "git_access/git_error.hpp"
#include "git_access/git_repository.hpp"

namespace varno::git {

namespace detail {
struct ChainState;
}

enum class CommitFileStatus : std::int32_t { Added = 0, Deleted = 1, Modified = 2, Renamed = 3 };

struct CommitFileEntry {
  std::string from;
  std::string to;
  std::int32_t additions = 0;
  std::int32_t deletions = 0;
  CommitFileStatus status = CommitFileStatus::Modified;
};

class ChainFiles {
 public:
  ChainFiles();
  ~ChainFiles();
  ChainFiles(const ChainFiles&) = delete;
  ChainFiles& operator=(const ChainFiles&) = delete;

  // The files of `commit`. Errors: "Failed to get commit tree", or the text
  // of a failed libgit2 call.
  GitResult<std::vector<CommitFileEntry>> of(git_repository& repo, const git_commit& commit);

 private:
  std::unique_ptr<detail::ChainState> state_;
};

// The same list from libgit2's comparison of the two whole trees (no base
// tree: everything added), for the commits the walk above leaves to it and
// as the reference it answers like.
GitResult<std::vector<CommitFileEntry>> library_commit_files(git_repository& repo, git_tree* base, git_tree& tree);

}  // namespace varno::git
