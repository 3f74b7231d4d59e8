// Objects read straight from the packs of a repository's object
// directories, as git's own readers read them, for walks that read tens of
// thousands of trees and blobs (a commit chain with its files): the library
// locks its pack for every entry, sets up zlib for each one and keeps
// resolved delta bases in a small cache that it empties whole when full, so
// that a deep delta chain is decoded again and again.
//
// Each ".idx" of a directory's "pack" subdirectory with its ".pack" beside
// it is opened once (only regular files; an index or pack the library would
// refuse, by the same checks of sizes, version, object count and the pack's
// checksum in its index, is left out) and mapped. An entry's delta chain is
// resolved from the nearest base kept in a byte-bounded cache of recently
// resolved objects. Nothing is checked against the object's id, as neither
// the library's pack backend nor git checks it.
//
// Anything this reader does not find or cannot read cleanly (a loose
// object, a pack added since, an entry that does not decode, a delta whose
// sizes disagree) is answered by none: the caller then asks the library,
// whose answer or error stands.
//
// Thread safety: one reader belongs to one thread.
#pragma once

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "git_access/git_oid.hpp"

namespace varno::git::detail {

struct PackedObject {
  git_object_t type = GIT_OBJECT_INVALID;
  std::shared_ptr<const char[]> data;  // shared with the reader's cache
  std::size_t size = 0;

  std::string_view bytes() const { return {data.get(), size}; }
};

class PackObjects {
 public:
  // Resolved objects kept for later delta chains: enough for the trees and
  // hot files of a large repository's recent history.
  static constexpr std::size_t kKeptBytes = std::size_t{32} << 20;

  // Opens the packs of `object_dirs` (the repository's own first).
  explicit PackObjects(const std::vector<std::filesystem::path>& object_dirs, std::size_t kept_bytes = kKeptBytes);
  ~PackObjects();
  PackObjects(const PackObjects&) = delete;
  PackObjects& operator=(const PackObjects&) = delete;

  std::optional<PackedObject> read(const Oid& id);

  std::size_t pack_count() const { return packs_.size(); }

 private:
  struct Pack;
  struct Inflater;
  struct Key {
    std::uint32_t pack;
    std::uint64_t offset;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const { return (k.offset * 0x9E3779B97F4A7C15ull) ^ k.pack; }
  };
  // A resolved object, found again while anyone holds it: this reader's
  // recently used ones, or those its caller still holds (the trees a walk
  // keeps are the bases of the older trees it reads next).
  struct Known {
    std::weak_ptr<const char[]> data;
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    bool kept = false;
    std::list<std::pair<Key, std::shared_ptr<const char[]>>>::iterator at;  // in `kept_` while kept
  };

  std::optional<PackedObject> resolve(std::uint32_t pack, std::uint64_t offset);
  std::optional<PackedObject> find_known(const Key& key);
  void remember(const Key& key, const PackedObject& object);

  std::vector<std::unique_ptr<Pack>> packs_;
  std::unique_ptr<Inflater> inflater_;
  std::vector<char> delta_;  // scratch: one delta's instructions
  std::unordered_map<Key, Known, KeyHash> known_;
  std::list<std::pair<Key, std::shared_ptr<const char[]>>> kept_;  // most recently used first
  std::size_t kept_bytes_ = 0;
  std::size_t kept_limit_;
  std::size_t sweep_at_ = 0;     // size of `known_` at which its lapsed entries go
  std::uint32_t last_pack_ = 0;  // where the last object was found
};

}  // namespace varno::git::detail
