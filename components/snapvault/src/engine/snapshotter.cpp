#include "snapvault/engine/snapshotter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "fmt/format.h"
#include "git_access/git_repository.hpp"
#include "git_access/history_repository.hpp"
#include "git_access/repository_info.hpp"
#include "snapvault/engine/codebase_lock.hpp"
#include "snapvault/engine/error_fields.hpp"
#include "snapvault/engine/store_layout.hpp"
#include "snapvault/file_lock.hpp"
#include "snapvault/io/atomic_file.hpp"
#include "snapvault/objects/loose.hpp"
#include "snapvault/objects/pack_writer.hpp"
#include "storage/git_bridge.hpp"

namespace snapvault {

namespace fs = std::filesystem;
namespace git = varno::git;

namespace {

constexpr std::string_view kTarget = "snapvault::engine::snapshotter";
constexpr std::string_view kCreateTarget = "snapvault::engine::snapshotter::create";
constexpr std::string_view kStartupTarget = "snapvault::engine::snapshotter::startup";
constexpr std::string_view kSnapshotTarget = "snapvault::engine::snapshotter::snapshot";
constexpr std::string_view kBlobStoreTarget = "snapvault::storage::blob_store";
constexpr std::string_view kDiscoverTarget = "snapvault::storage::shadow_repo::discover";
constexpr std::string_view kHeadContent = "ref: refs/heads/main\n";
constexpr std::uint64_t kGitSourceRescanSecs = 5;
constexpr std::uint64_t kSharedStoreRescanSecs = 30;

double elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point now) {
  if (now < start) return 0.0;
  return std::chrono::duration<double, std::milli>(now - start).count();
}

SnapshotError io_failure(const std::error_code& ec) { return IoError::os(ec.value()); }

std::string strip_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

void record_startup_metrics(std::string_view outcome, double ms) {
  base::metrics::counter("codebase_snapshot.client.startup.attempts", {{"outcome", std::string(outcome)}}).increment(1);
  base::metrics::histogram("codebase_snapshot.client.startup.duration_ms", {{"outcome", std::string(outcome)}})
      .record(ms);
}

// Whether `dir` exists as a directory (links followed); any failure: no.
bool is_existing_directory(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && !ec;
}

// What opening the registered path as a repository found.
struct SourceRepository {
  fs::path root;
  std::optional<fs::path> objects_dir;
  std::optional<fs::path> index_path;
  std::optional<fs::path> common_dir;
};

Result<SourceRepository> open_source(const fs::path& registered) {
  git::ensure_git_library();
  auto repo = git::open_repository(registered);
  if (!repo) {
    if (repo.error().is_not_found()) return SourceRepository{registered, std::nullopt, std::nullopt, std::nullopt};
    return std::unexpected(RepositoryError{RepositoryError::Kind::Open, detail::library_error(repo.error())});
  }
  SourceRepository out;
  const auto workdir = git::worktree_dir(**repo);
  out.root = workdir ? fs::path(strip_trailing_slashes(workdir->string())) : registered;
  const fs::path git_dir = git::git_dir(**repo);
  out.common_dir = git::common_dir_of(**repo);
  out.objects_dir = *out.common_dir / "objects";
  out.index_path = git_dir / "index";
  return out;
}

Result<void> create_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_failure(ec));
  return {};
}

// Leftovers of older layouts and of crashed runs in the codebase directory.
void remove_leftovers(const fs::path& cb) {
  using snapshot::shadow_repo::discover::clean_dir;
  using snapshot::shadow_repo::discover::clean_path;
  for (const char* file : {"config", "description", "secondary-index.write-time", "secondary-index.lock"})
    clean_path(cb, file);
  for (const char* dir : {"hooks", "info", "upload"}) clean_dir(cb, dir);
  clean_dir(cb / "objects", "info");
}

struct LooseContent {
  ObjectKind kind = ObjectKind::Blob;
  std::vector<std::uint8_t> bytes;  // blobs only
};

// Reads one legacy loose object; a blob whole, checking its declared length.
Result<LooseContent> read_loose_blob(const LooseObjectEntry& entry) {
  auto opened = LooseObjectStream::open_file(entry.path);
  if (!opened) return std::unexpected(opened.error());
  if (opened->kind != ObjectKind::Blob) return LooseContent{opened->kind, {}};
  // Grown with the bytes inflated: a corrupt header claiming a huge size
  // must not allocate it up front.
  std::vector<std::uint8_t> content;
  std::uint8_t chunk[65536];
  while (true) {
    auto n = opened->stream.read(chunk, sizeof chunk);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (*n > opened->size - content.size())
      return std::unexpected(IoError::custom(
          IoErrorKind::InvalidData, fmt::format("body size overrun: declared {}, source has more data", opened->size)));
    content.insert(content.end(), chunk, chunk + *n);
  }
  const std::size_t done = content.size();
  if (done != opened->size)
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData,
                                           fmt::format("body size mismatch: declared {}, got {}", opened->size, done)));
  return LooseContent{ObjectKind::Blob, std::move(content)};
}

bool is_corrupt(const SnapshotError& error) {
  const auto* loose = error.get<LooseObjectError>();
  return loose != nullptr && loose->kind == LooseObjectError::Kind::Corrupt;
}

}  // namespace

Snapshotter::Snapshotter(SnapshotterConfig config, ::ignore::Ignore rules)
    : config_(std::move(config)),
      ignore_rules_(std::move(rules)),
      change_buffer_(config_.change_buffer_capacity, config_.ignore.use_git_ignores) {}

Snapshotter::~Snapshotter() {
  if (!repo_) return;
  if (auto flushed = repo_->flush_objects(); !flushed)
    LOG_ERROR(kTarget, fmt::format("Failed to flush objects on drop: {}", flushed.error().message()));
}

Result<std::unique_ptr<Snapshotter>> Snapshotter::create(const fs::path& registered, SnapshotterConfig config,
                                                         std::chrono::steady_clock::time_point started) {
  if (config.base_dir.empty()) return std::unexpected(ConfigError::MissingBaseDir);
  if (config.codebase_uuid.empty()) return std::unexpected(ConfigError::MissingCodebaseUuid);
  if (!store_layout::is_single_component(config.codebase_uuid))
    return std::unexpected(ConfigError::invalid_codebase_uuid(config.codebase_uuid));

  auto source = open_source(registered);
  if (!source) return std::unexpected(source.error());
  auto submodules = shadow_repo::submodules::discover_submodules(source->root);

  std::error_code ec;
  const fs::path canonical = fs::canonical(source->root, ec);
  if (ec) return std::unexpected(io_failure(ec));
  // Another process's start-up clean-up removes the shared roots only while
  // no snapshotter holds the store: this one holds it from before it makes
  // its shared root until it is gone, and waits while a clean-up removes them.
  if (auto made = create_dirs(config.base_dir); !made) return std::unexpected(made.error());
  auto store_lock = FileLock::acquire_shared(config.base_dir / store_layout::kStoreLock);
  if (!store_lock) return std::unexpected(store_lock.error());
  auto shared = store_layout::select_shared_root(config.base_dir, canonical);
  if (!shared) return std::unexpected(shared.error());
  const fs::path shared_objects = shared->path / "objects";
  for (const char* sub : {"pack", "info"})
    if (auto made = create_dirs(shared_objects / sub); !made) return std::unexpected(made.error());

  const fs::path cb = config.base_dir / store_layout::kCodebasesDir / config.codebase_uuid;
  // One snapshotter per codebase of a store, across processes: two would
  // each keep their own index of the worktree and move one head between them,
  // so that one's snapshots bring back what the other saw removed. The lock
  // is held until the snapshotter is gone.
  auto lock = codebase_lock::take(cb);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return std::unexpected(RuntimeError::codebase_in_use(config.codebase_uuid, cb / store_layout::kSnapshotterLock));
  // "objects/pack" too: the git library reads packs only from a pack
  // directory that exists when the repository is opened.
  for (const char* sub : {"objects/pack", "refs"})
    if (auto made = create_dirs(cb / sub); !made) return std::unexpected(made.error());
  const std::string_view head = kHeadContent;
  if (auto written = io::write_atomic(cb / "HEAD", {reinterpret_cast<const std::uint8_t*>(head.data()), head.size()});
      !written)
    return std::unexpected(written.error());

  auto repo = ShadowRepo::open(cb, config.clock);
  if (!repo) return std::unexpected(repo.error());
  if (!fs::remove(cb / "HEAD", ec) && ec)
    LOG_WARN(kDiscoverTarget, fmt::format("Failed to delete HEAD file: {}", IoError::os(ec.value()).message()));
  remove_leftovers(cb);

  auto rules = ignore::walk::build_root_matcher(source->root, config.ignore);
  std::unique_ptr<Snapshotter> s(new Snapshotter(std::move(config), std::move(rules)));
  s->store_lock_ = std::move(*store_lock);
  s->lock_ = std::move(*lock);
  s->root_ = source->root;
  s->source_index_path_ = source->index_path;
  s->source_common_dir_ = source->common_dir;
  s->submodules_ = std::move(submodules);
  s->codebase_dir_ = cb;
  s->shared_root_ = *shared;
  s->shared_objects_dir_ = shared_objects;
  s->repo_.emplace(std::move(*repo));
  if (source->objects_dir) s->repo_->add_external_source(*source->objects_dir, kGitSourceRescanSecs);
  for (const auto& sub : s->submodules_)
    if (is_existing_directory(sub.objects_dir)) s->repo_->add_external_source(sub.objects_dir, kGitSourceRescanSecs);
  s->repo_->add_external_source(shared_objects, kSharedStoreRescanSecs);

  auto index = SecondaryIndex::open(cb / "secondary-index");
  if (!index) return std::unexpected(index.error());
  s->index_.emplace(std::move(*index));
  if (s->index_->size() == 0) {
    if (auto adopted = shared_root::baseline::adopt(s->shared_root_.path, s->ignore_hash()))
      s->install_adopted_baseline(*adopted);
  }

  LOG_INFO(kCreateTarget, fmt::format("Snapshotter created for {} in {:.2f}ms ({} index entries)",
                                      s->root_.string(), elapsed_ms(started, std::chrono::steady_clock::now()),
                                      s->index_->size()));
  return s;
}

std::string Snapshotter::ignore_hash() const { return ignore::ignore_config_hash(config_.ignore); }

PublishedIndex Snapshotter::published_index() const {
  return PublishedIndex{codebase_dir_ / "secondary-index", index_->size(), ignore_hash(),
                        static_cast<std::int64_t>(index_->write_time().value_or(0))};
}

bool Snapshotter::install_adopted_baseline(const AdoptedBaseline& baseline) {
  const fs::path target = codebase_dir_ / "secondary-index";
  auto copied = io::copy_atomic(baseline.path, target);
  if (!copied) {
    LOG_WARN(kCreateTarget, fmt::format("Failed to adopt shared secondary index: {}", copied.error().message()));
    return false;
  }
  LOG_INFO(kCreateTarget, fmt::format("Adopted shared secondary index ({} bytes, {} entries) from {}", *copied,
                                      baseline.marker.index_entry_count, baseline.path.string()));
  const std::int64_t written_at = baseline.marker.index_written_at;
  if (written_at >= 0 && written_at <= 0xffffffffLL) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(written_at), 0}};
    if (fd < 0 || ::futimens(fd, times) != 0)
      LOG_WARN(kCreateTarget, fmt::format("Failed to set adopted index mtime: {}", IoError::last_os().message()));
    if (fd >= 0) ::close(fd);
  }
  auto reopened = SecondaryIndex::open(target);
  if (!reopened) {
    LOG_WARN(kCreateTarget, fmt::format("Failed to reload adopted secondary index: {}", reopened.error().message()));
    return false;
  }
  index_.emplace(std::move(*reopened));
  return true;
}

WriterContext Snapshotter::writer_context() {
  return WriterContext{root_,          *index_,           *repo_,         submodules_,
                       source_index_path_, shared_objects_dir_, ignore_rules_, config_.ignore,
                       config_.ref_prefix, config_.limits,     source_common_dir_};
}

void Snapshotter::migrate_legacy_loose_objects() {
  const auto loose = snapshot::objects::loose::enumerate(shared_objects_dir_);
  if (loose.empty()) return;
  LOG_INFO(kBlobStoreTarget, fmt::format("Migrating {} legacy loose objects to packfiles", loose.size()));
  PackWriter writer(shared_objects_dir_ / "pack");
  std::vector<const LooseObjectEntry*> migrated;
  for (const auto& entry : loose) {
    auto blob = read_loose_blob(entry);
    if (!blob) {
      if (is_corrupt(blob.error()))
        LOG_DEBUG(kBlobStoreTarget, fmt::format("Skipping corrupt loose object {} during migration: {}",
                                                entry.id.hex(), blob.error().message()));
      else
        LOG_WARN(kBlobStoreTarget,
                 fmt::format("Failed to migrate loose object {}: {}", entry.id.hex(), blob.error().message()));
      continue;
    }
    if (blob->kind != ObjectKind::Blob) {
      LOG_DEBUG(kBlobStoreTarget, fmt::format("Skipping non-blob loose object {} ({}) during migration",
                                              entry.id.hex(), object_kind_name(blob->kind)));
      continue;
    }
    if (auto written = writer.write_object(ObjectKind::Blob, blob->bytes); !written) {
      LOG_WARN(kBlobStoreTarget,
               fmt::format("Failed to migrate loose object {}: {}", entry.id.hex(), written.error().message()));
      continue;
    }
    migrated.push_back(&entry);
  }
  auto finished = writer.finish();
  if (!finished) {
    LOG_WARN(kBlobStoreTarget, fmt::format("Legacy loose migration failed (non-fatal): {}", finished.error().message()));
    return;
  }
  for (const auto* entry : migrated) {
    std::error_code ec;
    fs::remove(entry->path, ec);
    fs::remove(entry->path.parent_path(), ec);  // only when it became empty
  }
  LOG_INFO(kBlobStoreTarget, fmt::format("Migrated {} loose objects to packfiles", migrated.size()));
  if (!migrated.empty()) {
    snapshot::match_path_records(repo_->external_sources(), shared_objects_dir_);
    LOG_INFO(kStartupTarget, fmt::format("Legacy loose migration: {} objects packed", migrated.size()));
  }
}

Result<void> Snapshotter::startup(const SnapshotOptions& options) {
  base::log::Span span(base::log::Level::Info, kStartupTarget, "snapshotter.startup",
                       {{"error.message", ""}, {"error.type", ""}, {"error.stack", ""}, {"otel.status_code", ""},
                        {"otel.status_description", ""}});
  const auto start = std::chrono::steady_clock::now();
  migrate_legacy_loose_objects();

  std::optional<FileLock> init_lock;
  if (index_->size() == 0) {
    const std::string hash = ignore_hash();
    bool installed = true;
    if (auto adopted = shared_root::baseline::adopt(shared_root_.path, hash)) {
      installed = install_adopted_baseline(*adopted);
    } else {
      const auto location = ErrorLocation::here();
      auto lock = FileLock::acquire(shared_root_.path / shared_root::baseline::kInitLock);
      if (!lock) {
        const SnapshotError error(lock.error());
        record_error(span, error, location);
        return std::unexpected(error);
      }
      init_lock.emplace(std::move(*lock));
      // Someone published while we waited: follow them instead of leading.
      if (auto second = shared_root::baseline::adopt(shared_root_.path, hash)) {
        init_lock.reset();
        installed = install_adopted_baseline(*second);
      }
    }
    if (!installed)
      LOG_WARN(kStartupTarget,
               "Failed to adopt shared baseline after cold-start election; continuing from an empty index");
  }

  auto context = writer_context();
  auto outcome = SnapshotWriter::write(context, PlanMode::startup(), true, options);
  if (!outcome) {
    force_full_scan_ = force_full_tree_rebuild_ = true;
    record_startup_metrics("error", elapsed_ms(start, std::chrono::steady_clock::now()));
    init_lock.reset();
    record_error(span, outcome.error(), std::nullopt);
    return std::unexpected(outcome.error());
  }
  force_full_scan_ = force_full_tree_rebuild_ = false;

  const PublishedIndex ours = published_index();
  if (init_lock) {
    if (auto published = publish_baseline(shared_root_, ours); !published)
      LOG_WARN(kStartupTarget, "Failed to publish shared startup baseline", {"error", published.error().message()});
    init_lock.reset();
  } else if (shared_root::baseline::refresh_wanted(outcome->blobs_written + outcome->paths_removed, ours.entry_count)) {
    if (auto refreshed = shared_root::baseline::refresh_baseline(shared_root_, ours); !refreshed)
      LOG_WARN(kStartupTarget, "Failed to refresh shared startup baseline", {"error", refreshed.error().message()});
  }

  const double ms = elapsed_ms(start, std::chrono::steady_clock::now());
  record_startup_metrics("success", ms);
  LOG_INFO(kStartupTarget, "Startup snapshot published", {"elapsed_ms", ms}, {"commit_id", outcome->commit_id.hex()});
  return {};
}

void Snapshotter::refresh_submodules() {
  LOG_INFO(kSnapshotTarget, "Refreshing submodule discovery due to .gitmodules change");
  auto discovered = shadow_repo::submodules::discover_submodules(fs::path(root_));
  std::set<fs::path> known;
  for (const auto& sub : submodules_) known.insert(sub.objects_dir);
  for (const auto& sub : discovered) {
    if (known.contains(sub.objects_dir) || !is_existing_directory(sub.objects_dir)) continue;
    repo_->add_external_source(sub.objects_dir, kGitSourceRescanSecs);
  }
  submodules_ = std::move(discovered);
}

Result<SnapshotOutcome> Snapshotter::full_scan_snapshot(const SnapshotOptions& options) {
  force_full_scan_ = true;
  return snapshot(options);
}

Result<SnapshotOutcome> Snapshotter::snapshot(const SnapshotOptions& options) {
  const auto location = ErrorLocation::here();
  base::log::Span span(base::log::Level::Info, kSnapshotTarget, "snapshotter.snapshot",
                       {{"pending_changes", ""}, {"buffer_overflowed", ""}, {"ignore_source_changed", ""},
                        {"needs_full_scan", ""}, {"error.message", ""}, {"error.type", ""}, {"error.stack", ""},
                        {"otel.status_code", ""}, {"otel.status_description", ""}});
  const auto start = std::chrono::steady_clock::now();
  ChangeBuffer::Taken taken = change_buffer_.take();
  const bool needs_full_scan = taken.overflowed || taken.ignore_source_changed || force_full_scan_;
  const std::uint64_t pending_count = taken.pending.size();
  span.record({{"pending_changes", pending_count},
               {"buffer_overflowed", taken.overflowed},
               {"ignore_source_changed", taken.ignore_source_changed},
               {"needs_full_scan", needs_full_scan}});
  if (taken.ignore_source_changed) ignore_rules_ = ignore::walk::build_root_matcher(root_, config_.ignore);
  if (taken.gitmodules_changed) refresh_submodules();

  // The writer reads the paths as a span; they are moved, not copied.
  std::vector<std::string> pending;
  pending.reserve(taken.pending.size());
  for (auto node = taken.pending.begin(); node != taken.pending.end();)
    pending.push_back(std::move(taken.pending.extract(node++).value()));

  auto context = writer_context();
  const PlanMode mode = needs_full_scan ? PlanMode::full() : PlanMode::incremental(pending);
  auto outcome = SnapshotWriter::write(context, mode, force_full_tree_rebuild_, options);
  const double ms = elapsed_ms(start, std::chrono::steady_clock::now());
  if (!outcome) {
    for (auto& path : pending) change_buffer_.record(std::move(path));
    force_full_scan_ = force_full_tree_rebuild_ = true;
    record_snapshot_metrics("error", taken.overflowed, pending_count, "n/a", ms);
    record_error(span, outcome.error(), location);
    return std::unexpected(outcome.error());
  }
  force_full_scan_ = force_full_tree_rebuild_ = false;
  const std::string_view strategy = tree_strategy_label(outcome->tree_strategy);
  record_snapshot_metrics("success", taken.overflowed, pending_count, strategy, ms);
  LOG_INFO(kSnapshotTarget,
           fmt::format("Snapshot created in {:.2f}ms: commit={}, reused={}, written={}, skipped={}, removed={}, "
                       "tree={} (removals={}, upserts={}), index_written={}",
                       ms, outcome->commit_id.hex(), outcome->blobs_reused, outcome->blobs_written,
                       outcome->blobs_skipped, outcome->paths_removed, strategy, outcome->tree_removals,
                       outcome->tree_upserts, outcome->index_written));
  return outcome;
}

}  // namespace snapvault
