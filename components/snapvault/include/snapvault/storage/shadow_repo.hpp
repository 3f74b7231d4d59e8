// The shadow repository of one codebase's store, and the graph queries over it.
//
// `ShadowRepo` is the bare git repository at a store's root. Trees and commits
// written through it (`write_object`) stay in an in-memory overlay until
// `flush_objects` writes them as one pack of the store; reads (`find_object`)
// look in the overlay first, then in the store's packs and loose objects. It
// also keeps an ordered list of external sources, other objects directories
// whose blobs the store reuses: `has_object` asks them first (their loaded
// pack indexes, then their loose files, then every source due for a rescan
// is rescanned on the repository's monotonic clock and asked again), then the
// store itself. References are moved with a condition on their current value
// and the reflog message "snapvault: update ref".
//
// The `graph` functions read commits and trees by their bytes through
// `find_object`: first parents, bounded first-parent ancestry, a commit's
// tree and the objects reachable from trees. Read problems count as absent
// objects; only `commit_tree_id` reports them.
//
// Thread safety: a `ShadowRepo` belongs to one thread (the codebase's
// snapshot worker); only a large flush hashes and deflates its objects on a
// few threads of its own, ended before it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "snapvault/error.hpp"
#include "snapvault/objects/loose.hpp"
#include "snapvault/objects/object_kind.hpp"
#include "snapvault/objects/pack_reader.hpp"
#include "snapvault/oid.hpp"

namespace snapvault {

// The monotonic clock the refresh intervals run on (replaceable in tests).
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr const char* kRefLogMessage = "snapvault: update ref";

struct StoredObject {
  ObjectKind kind = ObjectKind::Blob;
  std::vector<std::uint8_t> bytes;
};

class ShadowRepo {
 public:
  // Opens the bare repository at `root` (no search upwards) with an empty
  // overlay and no external sources.
  static Result<ShadowRepo> open(const std::filesystem::path& root, MonotonicClock clock = {});

  ShadowRepo(ShadowRepo&&) noexcept;
  ShadowRepo& operator=(ShadowRepo&&) = delete;
  // Flushes the overlay; a failure is logged.
  ~ShadowRepo();

  const std::filesystem::path& root() const;
  std::chrono::steady_clock::time_point now() const;

  // Registers an objects directory after the others, due for a rescan now.
  void add_external_source(const std::filesystem::path& objects_dir, std::uint64_t refresh_interval_secs);
  std::vector<ExternalSource>& external_sources();
  // Rescans every source whose refresh time has come; whether any was.
  bool refresh_due_sources();

  Result<std::optional<Oid>> read_ref_id(const std::string& name);
  // With no `expected` the reference must not exist; with one it must hold it.
  Result<void> update_ref(const std::string& name, const std::optional<Oid>& expected, const Oid& new_id);
  // Moves the reference whatever it holds.
  Result<void> set_ref(const std::string& name, const Oid& id);

  // Into the overlay (an object already held anywhere in the store is kept).
  Result<Oid> write_object(ObjectKind kind, std::span<const std::uint8_t> bytes);
  // Overlay, then the store; a miss re-reads the store's pack directory.
  Result<std::optional<StoredObject>> find_object(const Oid& id);
  // Overlay, then the store without re-reading its pack directory on a miss.
  Result<std::optional<StoredObject>> find_object_no_refresh(const Oid& id);

  bool has_object(const Oid& id);
  bool has_local_object(const Oid& id);

  // Writes the overlay as one pack of "objects/pack"; its path, or none when
  // there was nothing to write. On failure the overlay is kept whole.
  Result<std::optional<std::filesystem::path>> flush_objects();
  std::size_t overlay_size() const;

  // The inflate state reused for loose objects of external sources.
  LooseInflateState& loose_inflate_state();

 private:
  struct Impl;
  explicit ShadowRepo(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace graph {

std::optional<Oid> first_parent(ShadowRepo& repo, const Oid& commit);
// Whether `ancestor` is `start` or one of its first 10000 first-parent steps.
bool is_first_parent_ancestor(ShadowRepo& repo, const Oid& ancestor, const Oid& start);
Result<Oid> commit_tree_id(ShadowRepo& repo, const Oid& commit);
std::optional<Oid> try_commit_tree_id(ShadowRepo& repo, const Oid& commit);
// Every tree taken from the walk (readable or not) and every non-tree entry
// below the readable ones.
std::unordered_set<Oid, OidHash> collect_reachable_objects(ShadowRepo& repo, const std::vector<Oid>& roots);

}  // namespace graph

namespace snapshot::shadow_repo::discover {
// Remove `dir`/`name` (a file; a whole tree, a link as a link); a missing
// entry is fine, other failures are logged.
void clean_path(const std::filesystem::path& dir, const std::string& name);
void clean_dir(const std::filesystem::path& dir, const std::string& name);
}  // namespace snapshot::shadow_repo::discover

}  // namespace snapvault
