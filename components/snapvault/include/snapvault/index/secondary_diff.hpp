// Comparing the secondary index with the worktree, one chunk at a time.
//
// Three comparisons, all built on `IgnoreStack::probe`:
//   secondary_diff::diff_chunk   a range of entries; records carry the path.
//   secondary_diff::probe_chunk  the same; records carry the entry position.
//   slice::diff_paths            given paths against index and worktree; also
//                                reports files the index lacks (`Added`).
// A file matches its entry when mtime seconds, ctime seconds, inode, uid,
// gid and size are equal (nanoseconds, device and mode are not compared); a
// match whose mtime second is at or after the index's timestamp is `Racy`.
// Entries flagged removed count as absent; a path with a ".git" component in
// any letter case is never compared.
//
// Thread safety: pure functions over a read-only view and the caller's stack.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "snapvault/git_component.hpp"
#include "snapvault/ignore/stack.hpp"
#include "snapvault/index/secondary.hpp"

namespace snapvault {

enum class ChangeKind : std::uint64_t { Modified = 0, Added = 1, Racy = 2, Removed = 3, Unreadable = 4 };

struct EntryDiff {
  ChangeKind kind = ChangeKind::Modified;
  struct stat metadata {};  // Modified, Added, Racy: the path's lstat
  IndexStat stat;           // derived from `metadata`
  std::string path;         // repository-relative, "/"-separated
};

struct EntryProbe {
  std::uint64_t position = 0;  // in the view's entries
  ChangeKind kind = ChangeKind::Modified;
  struct stat metadata {};
  IndexStat stat;
};

// mtime seconds, ctime seconds, inode, uid, gid and size are equal.
bool stat_matches(const IndexStat& file, const IndexStat& entry);

namespace secondary_diff {
std::vector<EntryDiff> diff_chunk(const IndexView& view, std::string_view paths, std::uint64_t start,
                                  std::uint64_t count, IgnoreStack& stack);
std::vector<EntryProbe> probe_chunk(const IndexView& view, std::uint64_t start, std::uint64_t count,
                                    IgnoreStack& stack);
}  // namespace secondary_diff

namespace slice {
std::vector<EntryDiff> diff_paths(const IndexView& view, std::span<const std::string> paths, IgnoreStack& stack);
}  // namespace slice

}  // namespace snapvault
