// How large an object libgit2 inflates first to read a packed object: the
// size of the object at the root of its delta chain, found from the pack
// files' indexes and entry headers without inflating anything.
//
// libgit2 rebuilds a delta from its chain's root up, and keeps no base of
// more than 1 MiB in its cache, so every object built on a large base
// inflates that base again, whole. In a tree of generated headers each
// small file can be a delta of a 20 MB sibling; readers that take many
// such files at once hold as many of those bases. A reader asks here first
// and takes the large ones a few at a time.
//
// Only version 2 pack indexes are read; an object that is loose, in a pack
// that cannot be read, or whose entries do not parse has no root to tell
// (0): the answer is a hint for memory, never needed for a read. Files that
// are not regular are left alone, as libgit2 would hang on them.
//
// Thread safety: immutable once opened; `root_size` may run from any number
// of threads at once (positioned reads only).
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"

namespace varno::git {

class DeltaBases {
 public:
  DeltaBases();
  ~DeltaBases();
  DeltaBases(DeltaBases&&) noexcept;
  DeltaBases& operator=(DeltaBases&&) noexcept;
  // The packs of the repository's object directory and of the alternates
  // it names (as git follows them), in listing order.
  static DeltaBases open(git_repository& repository);
  // The same for an object directory of one's own choosing.
  static DeltaBases open_objects_dir(const std::filesystem::path& objects);

  // The size of the object whose delta chain ends in `id`'s entry, at the
  // chain's root; 0 when `id` is stored whole or cannot be told.
  std::uint64_t root_size(const Oid& id) const;

  std::size_t pack_count() const;

 private:
  struct Pack;  // an index and its pack, both open
  static bool open_pack(const std::filesystem::path& idx, Pack& out);
  // The entry offset of `id` in `pack`; 0 when it holds none.
  static std::uint64_t find(const Pack& pack, const Oid& id);
  std::vector<Pack> packs_;
};

}  // namespace varno::git
