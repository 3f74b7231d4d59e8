// Object database access for a store that keeps new objects in memory.
//
// `ObjectOverlay` is an object-database backend over a map of our own,
// installed ahead of every other backend of a repository: reads look in it
// first, and every object written through the database lands in it and
// nowhere else. Its owner takes the map out to write it elsewhere (as a pack)
// and installs an empty one, or puts it back after a failure.
//
// The functions below read, test and write objects of a repository's
// database. A read or an existence test that misses makes libgit2 re-read the
// pack directory, except in `exists_no_refresh`; `refresh_odb` re-reads it
// on request (a read of the all-zero id refreshes nothing).
//
// Thread safety: an overlay and its repository belong to one thread.
#pragma once

#include <git2.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "git_access/git_error.hpp"
#include "git_access/git_oid.hpp"
#include "git_access/git_repository.hpp"

namespace varno::git {

struct GitOidHash {
  std::size_t operator()(const Oid& id) const {
    std::size_t h;
    std::memcpy(&h, id.bytes.data(), sizeof h);
    return h;
  }
};

struct StoredObject {
  git_object_t type = GIT_OBJECT_BLOB;
  std::vector<std::uint8_t> bytes;
};

using ObjectMap = std::unordered_map<Oid, StoredObject, GitOidHash>;

class ObjectOverlay {
 public:
  // Installs a backend over an empty map ahead of the database's others.
  static GitResult<std::shared_ptr<ObjectOverlay>> install(git_odb& odb);

  // The map, when present (absent between `take` and `put_back`).
  const ObjectMap* map() const { return map_ ? &*map_ : nullptr; }
  bool contains(const Oid& id) const { return map_ && map_->contains(id); }
  // Adds an object whose id the caller computed; false while the map is out.
  bool insert(const Oid& id, git_object_t type, std::span<const std::uint8_t> bytes);
  // Takes the map out; none when it was already taken.
  std::optional<ObjectMap> take();
  void put_back(ObjectMap map) { map_ = std::move(map); }

 private:
  struct Backend;
  std::optional<ObjectMap> map_ = ObjectMap{};
};

// The database of a repository (libgit2 keeps it; this adds a reference).
GitResult<Odb> odb_of(git_repository& repo);

// The object, or none when the database does not hold it.
GitResult<std::optional<StoredObject>> read_odb_object(git_odb& odb, const Oid& id);
bool exists_in_odb(git_odb& odb, const Oid& id);
bool exists_no_refresh(git_odb& odb, const Oid& id);
GitResult<void> refresh_odb(git_odb& odb);

}  // namespace varno::git
