// Raw object reading shared by the tree walk and the tree diff: objects are
// read from the object database and trees are decoded from their stored
// bytes, so names stay bytes and entries come in stored order.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"
#include "git_access/history_repository.hpp"
#include "pack_objects.hpp"

namespace varno::git::detail {

inline constexpr std::uint32_t kTypeMask = 0170000;
inline constexpr std::uint32_t kTypeTree = 0040000;
inline constexpr std::uint32_t kTypeBlob = 0100000;
inline constexpr std::uint32_t kTypeLink = 0120000;
inline constexpr std::uint32_t kTypeGitlink = 0160000;

inline bool is_directory_mode(std::uint32_t mode) { return (mode & kTypeMask) == kTypeTree; }
inline bool is_regular_mode(std::uint32_t mode) { return (mode & kTypeMask) == kTypeBlob; }
inline bool is_gitlink_mode(std::uint32_t mode) { return (mode & kTypeMask) == kTypeGitlink; }
// A file of the index or a tree git compares as one: 100644 or 100755.
inline bool is_regular_file_mode(std::uint32_t mode) { return (mode & 0100644) == 0100644; }

// Mode as git compares it: regular files collapse to 100644 or 100755.
std::uint32_t canonical_mode(std::uint32_t mode);

GitResult<Odb> repository_odb(git_repository& repo);

// Reads an object; not found is the library's error, which names the id.
GitResult<OdbObject> read_object(git_odb& odb, const Oid& id);

// The root tree id from a commit's data (its first header line).
GitResult<Oid> commit_tree_id(const OdbObject& commit, const Oid& commit_id);

// Reads `id` and requires a tree.
GitResult<OdbObject> read_tree(git_odb& odb, const Oid& id);
// The failure of an object that should be a tree and is of kind `type`.
GitError not_a_tree(const Oid& id, git_object_t type);

// A stored object's bytes as the database's backends give them (or, first,
// the caller's own pack reader): neither checked against the id (git's own
// readers do not check either) nor kept in the library's object cache. An
// object no backend holds is read the library's way (the database is
// refreshed; the empty tree needs no store; a missing object fails with the
// library's error).
class UncheckedObject {
 public:
  UncheckedObject() = default;
  UncheckedObject(UncheckedObject&& other) noexcept { *this = std::move(other); }
  UncheckedObject& operator=(UncheckedObject&& other) noexcept;
  ~UncheckedObject();

  std::string_view bytes() const { return bytes_; }
  git_object_t type() const { return type_; }

 private:
  friend GitResult<UncheckedObject> read_unchecked(git_odb& odb, const Oid& id, PackObjects* packs);
  PackedObject packed_;                 // when read by the caller's reader
  git_odb_backend* backend_ = nullptr;  // owner of `buffer_`
  void* buffer_ = nullptr;
  OdbObject object_;  // when read the library's way
  std::string_view bytes_;
  git_object_t type_ = GIT_OBJECT_INVALID;
};

GitResult<UncheckedObject> read_unchecked(git_odb& odb, const Oid& id, PackObjects* packs = nullptr);

struct RawTreeEntry {
  std::uint32_t mode;
  std::string_view name;
  Oid id;
};

// git's tree order: names compared as bytes, a directory's name as if it
// ended in "/". A file and a directory of the same name are different names.
int compare_tree_entries(const RawTreeEntry& a, const RawTreeEntry& b);

// Iterates stored tree data. `next` gives false at the end, an error for data
// that does not decode.
class TreeDataReader {
 public:
  TreeDataReader(std::string_view data, const Oid& tree_id) : data_(data), tree_id_(tree_id) {}
  GitResult<bool> next(RawTreeEntry& out);

 private:
  std::string_view data_;
  Oid tree_id_;
};

}  // namespace varno::git::detail
