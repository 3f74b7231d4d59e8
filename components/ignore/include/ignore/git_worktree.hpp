// Git's view of a worktree's files outside its index: the untracked files
// that `git ls-files --others --exclude-standard` lists, and whether git's
// ignore rules exclude one path.
//
// The rules are git's: each directory's .gitignore (a deeper file before
// the ones above it), the repository's info/exclude, then the excludes
// file that git's configuration names. A walk does not enter a directory
// that these rules ignore, a directory that holds a repository of its own
// (a nested repository or a submodule) or any ".git". An ignore file that
// cannot be read is left out with a log line, as are a directory that
// cannot be listed and a line that is not UTF-8; the rest still counts.
//
// Thread safety: `list_untracked_files` may be called from any thread; it
// walks on threads of its own and calls the index lookup from all of them
// at once. A `GitExclusions` belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ignore/dir.hpp"

namespace ignore {

struct GitWorktree {
  std::filesystem::path root;                          // the worktree's top directory
  std::optional<std::filesystem::path> excludes_file;  // core.excludesFile, or git's default
};

// What git's index holds at a path.
enum class IndexedAs : std::uint8_t { Nothing, File, Submodule };
// Asked with "/"-separated paths relative to the worktree's root.
using IndexLookup = std::function<IndexedAs(std::string_view path)>;

// The regular files git calls untracked, as "/"-separated paths relative
// to the root, in byte order. `threads` 0 walks on one thread per
// processor, at most 8. Fails only when the walk could not run (a thread
// that did not start), with the reason.
std::expected<std::vector<std::string>, std::string> list_untracked_files(const GitWorktree& worktree,
                                                                         const IndexLookup& index,
                                                                         std::size_t threads = 0);

// Answers path by path, reading each directory's ignore files once for the
// object's lifetime: keep one for a batch of questions, so that a later
// batch sees the files as they are then.
class GitExclusions {
 public:
  explicit GitExclusions(const GitWorktree& worktree);

  // Whether git's rules exclude the file at `path` ("/"-separated, relative
  // to the root), or a directory on its way: git never looks below an
  // ignored directory, nor at anything named ".git". Whether the index
  // tracks the path does not matter.
  bool is_excluded(std::string_view path);

 private:
  struct Dir {
    Ignore node;  // the rules for the directory's entries
    bool excluded = false;
  };
  const Dir& dir(const std::string& rel);

  std::string root_;
  std::unordered_map<std::string, Dir> dirs_;
};

}  // namespace ignore
