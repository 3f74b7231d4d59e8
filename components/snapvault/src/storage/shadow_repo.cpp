#include "snapvault/storage/shadow_repo.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include <system_error>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/sha1.hpp"
#include "git_access/git_repository.hpp"
#include "git_access/object_database.hpp"
#include "git_access/references.hpp"
#include "git_bridge.hpp"
#include "ordered_entries.hpp"
#include "snapvault/objects/pack_entry.hpp"
#include "snapvault/objects/pack_writer.hpp"

namespace snapvault {

namespace fs = std::filesystem;
namespace git = varno::git;

namespace {

constexpr const char* kLogTarget = "snapvault::storage::shadow_repo";
constexpr const char* kDiscoverTarget = "snapvault::snapshot::shadow_repo::discover";
constexpr std::size_t kParallelFlushObjects = 1024;
constexpr std::size_t kFlushThreads = 4;

ObjectError find_error(const git::GitError& e) {
  ObjectError error{ObjectError::Kind::Find};
  error.source = detail::library_error(e);
  return error;
}

Result<std::optional<StoredObject>> to_stored(git::GitResult<std::optional<git::StoredObject>> read) {
  if (!read) return std::unexpected(find_error(read.error()));
  if (!*read) return std::nullopt;
  auto kind = detail::from_git((*read)->type);
  if (!kind) return std::nullopt;  // not one of the four kinds: unreadable, so absent
  return StoredObject{*kind, std::move((*read)->bytes)};
}

}  // namespace

struct ShadowRepo::Impl {
  fs::path root;
  git::Repository repo;
  git::Odb odb;
  std::shared_ptr<git::ObjectOverlay> overlay;
  std::vector<ExternalSource> sources;
  MonotonicClock clock;
  LooseInflateState inflate;
};

ShadowRepo::ShadowRepo(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ShadowRepo::ShadowRepo(ShadowRepo&&) noexcept = default;

ShadowRepo::~ShadowRepo() {
  if (!impl_) return;
  if (auto flushed = flush_objects(); !flushed) {
    LOG_ERROR(kLogTarget, fmt::format("Failed to flush objects on drop: {}", flushed.error().message()));
  }
}

Result<ShadowRepo> ShadowRepo::open(const fs::path& root, MonotonicClock clock) {
  auto fail = [](const git::GitError& e) {
    return std::unexpected(SnapshotError(RepositoryError{RepositoryError::Kind::Open, detail::library_error(e)}));
  };
  auto repo = git::open_repository(root);
  if (!repo) return fail(repo.error());
  auto odb = git::odb_of(**repo);
  if (!odb) return fail(odb.error());
  auto overlay = git::ObjectOverlay::install(**odb);
  if (!overlay) return fail(overlay.error());
  auto impl = std::make_unique<Impl>();
  impl->root = root;
  impl->repo = std::move(*repo);
  impl->odb = std::move(*odb);
  impl->overlay = std::move(*overlay);
  impl->clock = clock ? std::move(clock) : MonotonicClock([] { return std::chrono::steady_clock::now(); });
  return ShadowRepo(std::move(impl));
}

const fs::path& ShadowRepo::root() const { return impl_->root; }
std::chrono::steady_clock::time_point ShadowRepo::now() const { return impl_->clock(); }
std::vector<ExternalSource>& ShadowRepo::external_sources() { return impl_->sources; }
LooseInflateState& ShadowRepo::loose_inflate_state() { return impl_->inflate; }
std::size_t ShadowRepo::overlay_size() const {
  const auto* map = impl_->overlay->map();
  return map == nullptr ? 0 : map->size();
}

void ShadowRepo::add_external_source(const fs::path& objects_dir, std::uint64_t refresh_interval_secs) {
  pack::reader::load_pack_dir(impl_->sources, objects_dir, refresh_interval_secs);
  impl_->sources.back().next_refresh = now();
}

bool ShadowRepo::refresh_due_sources() {
  const auto at = now();
  bool any = false;
  for (auto& source : impl_->sources) {
    if (source.next_refresh > at) continue;
    source.reader.open();
    source.next_refresh = at + source.refresh_interval;
    any = true;
  }
  return any;
}

// --- references

Result<std::optional<Oid>> ShadowRepo::read_ref_id(const std::string& name) {
  auto id = git::read_reference_id(*impl_->repo, name);
  if (!id) return std::unexpected(RefError{RefError::Kind::Read, name, detail::library_error(id.error())});
  if (!*id) return std::nullopt;
  return detail::from_git(**id);
}

namespace {

Result<void> move_ref(git_repository& repo, const std::string& name, const Oid& id, git::RefCondition condition,
                      const std::optional<Oid>& expected) {
  if (!git::reference_name_is_valid(name)) {
    return std::unexpected(RefError{RefError::Kind::InvalidName, name,
                                    LibraryError::from_text(fmt::format("invalid reference name '{}'", name))});
  }
  std::optional<git::Oid> want;
  if (expected) want = detail::to_git(*expected);
  auto written = git::write_reference(repo, name, detail::to_git(id), condition, want, kRefLogMessage);
  if (written) return {};
  const auto kind = git::is_condition_failure(written.error()) && condition != git::RefCondition::Any
                        ? RefError::Kind::ConcurrentUpdate
                        : RefError::Kind::Update;
  return std::unexpected(RefError{kind, name, detail::library_error(written.error())});
}

}  // namespace

Result<void> ShadowRepo::update_ref(const std::string& name, const std::optional<Oid>& expected, const Oid& new_id) {
  return move_ref(*impl_->repo, name, new_id,
                  expected ? git::RefCondition::MustEqual : git::RefCondition::MustNotExist, expected);
}

Result<void> ShadowRepo::set_ref(const std::string& name, const Oid& id) {
  return move_ref(*impl_->repo, name, id, git::RefCondition::Any, std::nullopt);
}

// --- objects

Result<Oid> ShadowRepo::write_object(ObjectKind kind, std::span<const std::uint8_t> bytes) {
  auto fail = [](std::string text) {
    ObjectError error{ObjectError::Kind::Write};
    error.source = BoxedError::from_text(std::move(text));
    return std::unexpected(std::move(error));
  };
  base::Sha1 sha;
  sha.update(pack::object_header(kind, bytes.size()));
  sha.update(bytes);
  const base::Sha1Result digest = sha.finish();
  if (digest.collision) return fail(std::string(base::kSha1CollisionText));
  Oid id;
  id.bytes = digest.digest;
  // Tested here rather than by libgit2's write, which would touch the mtime
  // of the pack holding the object (and so delay its repack).
  const auto gid = detail::to_git(id);
  if (impl_->overlay->contains(gid) || git::exists_no_refresh(*impl_->odb, gid)) return id;
  if (!impl_->overlay->insert(gid, detail::to_git(kind), bytes)) return fail("the object overlay is being flushed");
  return id;
}

Result<std::optional<StoredObject>> ShadowRepo::find_object(const Oid& id) {
  if (id == Oid{}) {
    // libgit2 answers the zero id without looking, so re-read the pack
    // directory here: callers use this lookup to make new packs visible.
    if (auto refreshed = git::refresh_odb(*impl_->odb); !refreshed)
      return std::unexpected(find_error(refreshed.error()));
    return std::nullopt;
  }
  return to_stored(git::read_odb_object(*impl_->odb, detail::to_git(id)));
}

Result<std::optional<StoredObject>> ShadowRepo::find_object_no_refresh(const Oid& id) {
  if (!git::exists_no_refresh(*impl_->odb, detail::to_git(id))) return std::nullopt;
  return to_stored(git::read_odb_object(*impl_->odb, detail::to_git(id)));
}

bool ShadowRepo::has_local_object(const Oid& id) {
  const auto gid = detail::to_git(id);
  return impl_->overlay->contains(gid) || git::exists_in_odb(*impl_->odb, gid);
}

bool ShadowRepo::has_object(const Oid& id) {
  auto& sources = impl_->sources;
  if (sources.empty()) return has_local_object(id);
  auto in_packs = [&] {
    for (const auto& source : sources)
      if (source.reader.contains(id)) return true;
    return false;
  };
  if (in_packs()) return true;
  for (const auto& source : sources)
    if (snapshot::objects::loose::exists(source.objects_dir, id)) return true;
  if (refresh_due_sources() && in_packs()) return true;
  return has_local_object(id);
}

Result<std::optional<fs::path>> ShadowRepo::flush_objects() {
  auto& overlay = *impl_->overlay;
  std::optional<git::ObjectMap> taken = overlay.take();
  if (!taken) {
    overlay.put_back({});
    return std::nullopt;
  }
  if (taken->empty()) {
    overlay.put_back(std::move(*taken));
    return std::nullopt;
  }
  // Entries go back into the overlay on any failure; nothing was consumed.
  auto restore = [&] { overlay.put_back(std::move(*taken)); };
  PackWriter writer(impl_->root / "objects" / "pack");
  {
    // A large overlay (the first snapshot's trees) is hashed and deflated on
    // a few threads, its checksum following the writes; a small one here.
    const bool large = taken->size() >= kParallelFlushObjects && taken->size() <= UINT32_MAX;
    if (large) writer.expecting_entries(static_cast<std::uint32_t>(taken->size()));
    OrderedEntries entries(writer, large ? std::min<std::size_t>(kFlushThreads, base::rt::available_parallelism() - 1) : 0);
    for (const auto& [id, object] : *taken) {
      auto kind = detail::from_git(object.type);
      if (!kind) continue;
      if (auto added = entries.add_object(*kind, object.bytes); !added) {
        restore();
        return std::unexpected(std::move(added.error()));
      }
    }
    if (auto written = entries.finish(); !written) {
      restore();
      return std::unexpected(std::move(written.error()));
    }
  }
  auto packs = writer.finish();
  if (!packs) {
    restore();
    return std::unexpected(std::move(packs.error()));
  }
  if (packs->empty()) {
    overlay.put_back({});
    return std::nullopt;
  }
  if (auto refreshed = git::refresh_odb(*impl_->odb); !refreshed) {
    restore();
    ObjectError error{ObjectError::Kind::RefreshFailed};
    error.source = detail::library_error(refreshed.error());
    return std::unexpected(std::move(error));
  }
  overlay.put_back({});
  return packs->back();
}

// --- clean-up helpers

namespace snapshot::shadow_repo::discover {
namespace {

void log_failure(const std::string& name, const std::error_code& ec) {
  LOG_WARN(kDiscoverTarget, fmt::format("Failed to remove {}: {}", name, IoError::os(ec.value()).message()));
}

}  // namespace

void clean_path(const fs::path& dir, const std::string& name) {
  // unlink: a directory of that name is a failure, not something to remove.
  if (::unlink((dir / name).c_str()) != 0 && errno != ENOENT) log_failure(name, std::error_code(errno, std::generic_category()));
}

void clean_dir(const fs::path& dir, const std::string& name) {
  std::error_code ec;
  // remove_all removes a symbolic link itself, never what it points to.
  fs::remove_all(dir / name, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) log_failure(name, ec);
}

}  // namespace snapshot::shadow_repo::discover

}  // namespace snapvault
