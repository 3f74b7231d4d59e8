#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <thread>

#include "base/error.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"
#include "base/runtime.hpp"
#include "snapvault/engine/ingest_worker.hpp"
#include "snapvault/engine/snapshot_writer.hpp"
#include "snapvault/git_dir/capture.hpp"
#include "snapvault/index/git_conversions.hpp"
#include "snapvault/index/index_file.hpp"
#include "snapvault/index/secondary_diff.hpp"
#include "snapvault/io/worktree_root.hpp"
#include "snapvault/objects/pack_reader.hpp"

namespace snapvault {

namespace {

constexpr const char* kIngestTarget = "snapvault::engine::snapshot_writer::ingest";
constexpr const char* kCommitTarget = "snapvault::engine::snapshot_writer::commit";
constexpr std::size_t kFewestParallelItems = 10;

struct Upsert {
  Oid id;
  std::uint32_t mode = 0;
  IndexStat stat;
};
struct Removed {};
using Outcome = std::variant<Removed, Upsert>;

struct ReadItem {
  std::optional<Observation> observation;
  std::string path;
  std::uint64_t size = 0;
};

struct TransformItem {
  std::string path;
  Observation observation;
};

// The stage-0 entry of `path`, by binary search over index order.
const index::IndexEntry* find_stage0(const index::GitIndex& index, std::string_view path) {
  auto it = std::lower_bound(index.entries.begin(), index.entries.end(), path,
                             [&](const index::IndexEntry& e, std::string_view p) {
                               return index::compare_index_order(index.path_of(e), e.stage(), p, 0) < 0;
                             });
  if (it == index.entries.end() || index.path_of(*it) != path || it->stage() != 0) return nullptr;
  return &*it;
}

// The stage-0 entry of `path` for lookups made in path order: `from` is where
// the previous one ended. A gallop forward from there, then a binary search
// within the last step, so a dense run of lookups reads the index in order.
const index::IndexEntry* find_stage0_after(const index::GitIndex& index, std::string_view path, std::size_t& from) {
  const auto& entries = index.entries;
  const auto before = [&](const index::IndexEntry& e, std::string_view p) {
    return index::compare_index_order(index.path_of(e), e.stage(), p, 0) < 0;
  };
  std::size_t low = std::min(from, entries.size()), step = 1;
  while (low + step <= entries.size() && before(entries[low + step - 1], path)) {
    low += step;
    step *= 2;
  }
  const std::size_t high = std::min(entries.size(), low + step);
  const auto it = std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(low),
                                   entries.begin() + static_cast<std::ptrdiff_t>(high), path, before);
  from = static_cast<std::size_t>(it - entries.begin());
  if (it == entries.end() || index.path_of(*it) != path || it->stage() != 0) return nullptr;
  return &*it;
}

// A git index that may vouch for files, with what git converts in its
// worktree: a converted file's blob in that index is not its bytes on disk.
struct SubmoduleSource {
  index::IndexSource source;
  index::GitConversions conversions;
};

struct ReuseSources {
  std::optional<index::LoadedIndex> own;
  std::optional<index::GitConversions> own_conversions;
  std::vector<SubmoduleSource> submodules;  // longest name first
};

// Where an index was found: the inputs its source needs.
struct ReuseLocations {
  std::filesystem::path root;
  std::optional<std::filesystem::path> git_index;
  std::optional<std::filesystem::path> common_dir;
  std::vector<shadow_repo::submodules::SubmoduleSource> submodules;

  static ReuseLocations of(const WriterContext& context) {
    return {context.root, context.git_index, context.git_common_dir, context.submodules};
  }
};

ReuseSources load_reuse_sources(const ReuseLocations& at) {
  ReuseSources sources;
  if (at.git_index) sources.own = index::load_index_file(*at.git_index);
  if (sources.own)
    sources.own_conversions.emplace(index::GitConversions::load(
        {at.root, at.common_dir ? *at.common_dir : at.git_index->parent_path()}, sources.own->index));
  for (const auto& sub : at.submodules)
    if (auto source = index::load_named_index_file(sub.prefix.bytes(), sub.index_path)) {
      auto conversions =
          index::GitConversions::load({at.root / sub.prefix.bytes(), sub.index_path.parent_path()}, source->index);
      sources.submodules.push_back({std::move(*source), std::move(conversions)});
    }
  std::stable_sort(sources.submodules.begin(), sources.submodules.end(),
                   [](const auto& a, const auto& b) { return a.source.name.size() > b.source.name.size(); });
  return sources;
}

// Whether a source vouches for the observed file: none when it does not
// know it (ask the next one), else reuse (true) or read (false).
std::optional<bool> vouches(const index::IndexEntry* entry, const std::optional<std::uint32_t>& mtime,
                            const Observation& observed, Oid& id) {
  if (entry == nullptr || !stat_matches(observed.stat, entry->stat)) return std::nullopt;
  id = entry->id;
  return mtime && observed.stat.mtime_sec < *mtime;
}

// A reuse candidate: a planned path with its observed status.
struct Candidate {
  std::array<std::uint64_t, 2> prefix;  // the path's first 16 bytes, big-endian, zero-padded
  const std::string* path;
  const Observation* observed;
};

// Sorts by path. Most comparisons end within the prefixes held beside the
// pointers, so the scattered path texts are seldom read.
void sort_by_path(std::vector<Candidate>& candidates) {
  for (auto& candidate : candidates) {
    std::array<unsigned char, 16> head{};
    std::memcpy(head.data(), candidate.path->data(), std::min<std::size_t>(16, candidate.path->size()));
    for (std::size_t word = 0; word < 2; ++word) {
      std::uint64_t value = 0;
      for (std::size_t i = 0; i < 8; ++i) value = value << 8 | head[word * 8 + i];
      candidate.prefix[word] = value;
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return *a.path < *b.path;
  });
}

// `own_from` carries the position in the worktree's own index from one
// lookup to the next: paths are asked in order. A file git converts is never
// taken from an index, however well its stat matches.
std::optional<Upsert> try_reuse(ReuseSources& sources, std::string_view path, const Observation& observed,
                                std::size_t& own_from) {
  Oid id;
  std::optional<bool> decided;
  if (sources.own) {
    decided = vouches(find_stage0_after(sources.own->index, path, own_from), sources.own->mtime, observed, id);
    if (decided && *decided && sources.own_conversions->converts(path)) decided = false;
  }
  for (std::size_t i = 0; !decided && i < sources.submodules.size(); ++i) {
    auto& [source, conversions] = sources.submodules[i];
    if (path.size() > source.name.size() && path.starts_with(source.name) && path[source.name.size()] == '/') {
      const std::string_view inner = path.substr(source.name.size() + 1);
      decided = vouches(find_stage0(source.index, inner), source.mtime, observed, id);
      if (decided && *decided && conversions.converts(inner)) decided = false;
    }
  }
  if (!decided || !*decided) return std::nullopt;
  return Upsert{id, index_mode_of(observed.metadata.st_mode), observed.stat};
}

// A final link is refused like one on the way: the file must be the
// repository's own.
std::expected<std::string, IoError> read_transform_source(const io::WorktreeRoot& root, const std::string& path,
                                                          std::uint64_t limit) {
  auto file = root.open(path, O_RDONLY | O_NONBLOCK);
  if (!file) return std::unexpected(IoError::os(file.error()));
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return std::unexpected(IoError::last_os());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(IoError::custom(IoErrorKind::InvalidData, "transform source is not a regular file"));
  const auto too_large = [] {
    return IoError::custom(IoErrorKind::InvalidData, "transform source exceeds the maximum file size");
  };
  if (static_cast<std::uint64_t>(st.st_size) > limit) return std::unexpected(too_large());
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file->fd(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (bytes.size() > limit) return std::unexpected(too_large());
  }
  return bytes;
}

// Reads the items into packs of the shared blob store: on this thread for
// few items or processors, else on up to four workers with a pack writer each.
Result<std::vector<std::optional<pack::ingest::IngestOutcome>>> read_items(const WriterContext& context,
                                                                           const io::WorktreeRoot& root,
                                                                           std::vector<ReadItem>& items) {
  engine::IngestJob job;
  job.root = root;
  job.items.reserve(items.size());
  for (const auto& item : items) {
    pack::ingest::IngestItem ingest{item.path, std::nullopt};
    if (item.observation)
      ingest.scan = pack::ingest::ScanMetadata{static_cast<std::uint32_t>(item.observation->metadata.st_mode),
                                               static_cast<std::uint64_t>(item.observation->metadata.st_size),
                                               item.observation->stat};
    job.items.push_back(std::move(ingest));
  }
  job.pack_dir = context.shared_objects_dir / "pack";
  job.max_blob_size = context.limits.max_blob_size;
  job.max_pack_size = context.limits.max_pack_size;
  job.item_count = items.size();

  std::vector<std::optional<pack::ingest::IngestOutcome>> outcomes(items.size());
  const std::size_t processors =
      context.limits.processors != 0 ? context.limits.processors : base::rt::available_parallelism();
  std::vector<Result<engine::IngestWorkerOutput>> results;
  if (items.size() < kFewestParallelItems || processors < 3) {
    results.push_back(engine::ingest_worker(job));
  } else {
    const std::size_t count = std::min<std::size_t>(processors - 1, 4);
    std::vector<std::optional<Result<engine::IngestWorkerOutput>>> slots(count);
    std::vector<std::thread> workers;
    workers.reserve(count);  // no reallocation once threads run: unwinding would meet joinable ones
    std::optional<IoError> spawn_error;
    for (std::size_t i = 0; i < count; ++i) {
      try {
        workers.emplace_back([&job, &slot = slots[i]] {
          try {
            slot = engine::ingest_worker(job);
          } catch (...) {
            const auto report = base::describe_exception(std::current_exception());
            slot = std::unexpected(SnapshotError(IoError::custom(
                IoErrorKind::Other, fmt::format("ingest worker thread panicked: {}",
                                                report.text.empty() ? "(non-string panic)" : report.text))));
          }
        });
      } catch (const std::system_error& error) {
        spawn_error = IoError::os(error.code().value());
        job.item_count = 0;  // the started workers stop at their next claim
        break;
      }
    }
    for (auto& worker : workers) worker.join();
    if (spawn_error) return std::unexpected(SnapshotError(*spawn_error));
    for (auto& slot : slots) results.push_back(std::move(*slot));
  }
  for (auto& result : results) {
    if (!result) return std::unexpected(result.error());
    for (auto& [position, outcome] : result->outcomes) outcomes[position] = std::move(outcome);
  }
  for (const auto& outcome : outcomes)
    if (!outcome) base::panic("all outcomes should exist");
  return outcomes;
}

void apply_outcomes(SecondaryIndex& secondary, std::vector<std::pair<std::string, Outcome>>& outcomes,
                    IngestResult& result) {
  auto& state = secondary.state();
  std::uint64_t updated = 0, added = 0, removed = 0;
  std::vector<std::pair<std::string, Upsert>> appended;
  // Path order: the lookups walk the index forward and the appended entries
  // come out sorted (each path has one outcome). The outcomes arrive as a
  // sorted run followed by a few others, so those are sorted and merged.
  std::vector<std::pair<std::string, Outcome>*> order;
  order.reserve(outcomes.size());
  for (auto& outcome : outcomes) order.push_back(&outcome);
  const auto by_path = [](const auto* a, const auto* b) { return a->first < b->first; };
  const auto unsorted = std::is_sorted_until(order.begin(), order.end(), by_path);
  std::sort(unsorted, order.end(), by_path);
  std::inplace_merge(order.begin(), unsorted, order.end(), by_path);
  std::size_t from = 0;
  for (auto* item : order) {
    auto& [path, outcome] = *item;
    auto* entry = const_cast<index::IndexEntry*>(find_stage0_after(state, path, from));
    if (std::holds_alternative<Removed>(outcome)) {
      if (entry == nullptr) continue;
      entry->flags |= index::kEntryRemoved;
      result.changed_paths.push_back(path);
      ++removed;
      continue;
    }
    const Upsert& upsert = std::get<Upsert>(outcome);
    if (entry == nullptr) {
      appended.emplace_back(std::move(path), upsert);
      continue;
    }
    entry->stat = upsert.stat;
    entry->id = upsert.id;
    entry->mode = upsert.mode;
    entry->flags &= ~index::kEntryRemoved;
    result.changed_paths.push_back(path);
    ++updated;
  }
  for (auto& [path, upsert] : appended) {
    index::IndexEntry entry;
    entry.stat = upsert.stat;
    entry.id = upsert.id;
    entry.mode = upsert.mode;
    secondary.append(entry, path);
    result.changed_paths.push_back(std::move(path));
    ++added;
  }
  if (added > 0) secondary.sort();
  result.index_changed = updated + added + removed > 0;
  result.paths_removed = removed;
}

Result<IngestResult> ingest_in_span(WriterContext& context, Plan& plan, PlanMode mode, ReuseSources& sources,
                                    std::optional<ErrorLocation>* location) {
  IngestResult result;
  // Every file is opened beneath the root, following no link on the way.
  const io::WorktreeRoot root(context.root);
  std::vector<std::pair<std::string, Outcome>> outcomes;
  std::vector<ReadItem> reads;
  std::vector<TransformItem> transforms;
  std::vector<Candidate> candidates;
  candidates.reserve(plan.actions.size());
  for (auto& [path, action] : plan.actions) {
    if (std::holds_alternative<PlanAction::Remove>(action.value)) {
      outcomes.emplace_back(path, Removed{});
    } else if (git_dir::is_transformed_path(path)) {
      const auto* reuse = std::get_if<PlanAction::ReuseOrRead>(&action.value);
      if (reuse == nullptr)
        base::panic_formatted(fmt::format(
            "internal error: entered unreachable code: transformed path must carry an observation: {}", path));
      transforms.push_back({path, reuse->observation});
    } else if (const auto* read = std::get_if<PlanAction::Read>(&action.value)) {
      reads.push_back({std::nullopt, path, read->size_hint});
    } else {
      candidates.push_back({{}, &path, &std::get<PlanAction::ReuseOrRead>(action.value).observation});
    }
  }
  // In path order the lookups walk the git index forward, and the entries
  // they add land in the secondary index already sorted.
  sort_by_path(candidates);
  outcomes.reserve(outcomes.size() + candidates.size());
  std::size_t own_from = 0;
  for (const auto& [prefix, path, observed] : candidates) {
    if (auto reused = try_reuse(sources, *path, *observed, own_from)) {
      outcomes.emplace_back(*path, *reused);
      ++result.blobs_reused;
    } else {
      reads.push_back({*observed, *path, static_cast<std::uint64_t>(observed->metadata.st_size)});
    }
  }

  if (mode.kind == PlanMode::Kind::Startup && !reads.empty()) {
    std::uint64_t total = 0;
    for (const auto& item : reads) total = item.size > UINT64_MAX - total ? UINT64_MAX : total + item.size;
    if (total > context.limits.startup_read_budget) {
      if (location != nullptr) *location = ErrorLocation::here();
      return std::unexpected(ReadBudgetExceeded{reads.size(), total, context.limits.startup_read_budget});
    }
  }

  std::uint64_t left_out = 0;
  std::pair<std::string, pack::ingest::SkipReason> first_left_out;
  if (!reads.empty()) {
    std::sort(reads.begin(), reads.end(), [](const ReadItem& a, const ReadItem& b) { return a.path < b.path; });
    auto read = read_items(context, root, reads);
    if (!read) {
      if (location != nullptr) *location = ErrorLocation::here();
      return std::unexpected(read.error());
    }
    for (std::size_t i = 0; i < reads.size(); ++i) {
      const auto& outcome = *(*read)[i];
      if (const auto* written = outcome.written()) {
        outcomes.emplace_back(std::move(reads[i].path), Upsert{written->id, written->mode, written->stat});
        ++result.blobs_written;
        result.bytes_written += written->stat.size;
        continue;
      }
      ++result.blobs_skipped;
      switch (const auto reason = *outcome.skipped()) {
        case pack::ingest::SkipReason::Vanished:
        case pack::ingest::SkipReason::Directory:
        case pack::ingest::SkipReason::TooLarge: outcomes.emplace_back(std::move(reads[i].path), Removed{}); break;
        default:
          // The entry stays as it was; the file's next change (or a full
          // scan) brings it to a plan again.
          LOG_DEBUG(kIngestTarget, "file left out of this snapshot", {"path", reads[i].path},
                    {"reason", pack::ingest::skip_reason_text(reason)});
          if (left_out++ == 0) first_left_out = {reads[i].path, reason};
      }
    }
  }
  if (left_out > 0)
    LOG_WARN(kIngestTarget,
             fmt::format("{} files left out of this snapshot (unreadable, or changed while read); each is read again "
                         "on its next change",
                         left_out),
             {"path", first_left_out.first}, {"reason", pack::ingest::skip_reason_text(first_left_out.second)});
  if (result.blobs_written > 0) snapshot::match_path_records(context.repo.external_sources(), context.shared_objects_dir);

  for (auto& item : transforms) {
    auto bytes = read_transform_source(root, item.path, context.limits.max_transform_size);
    if (!bytes) {
      const auto kind = bytes.error().kind();
      if (kind != IoErrorKind::NotFound && kind != IoErrorKind::NotADirectory)
        LOG_WARN(kIngestTarget, "transform source read failed; dropping entry and retrying next snapshot",
                 {"path", item.path}, {"error", bytes.error().message()});
      outcomes.emplace_back(std::move(item.path), Removed{});
      ++result.blobs_skipped;
      continue;
    }
    const std::string stored = git_dir::transform_content(item.path, *bytes);
    auto id = context.repo.write_object(
        ObjectKind::Blob, std::span(reinterpret_cast<const std::uint8_t*>(stored.data()), stored.size()));
    if (!id) {
      if (location != nullptr) *location = ErrorLocation::here();
      return std::unexpected(id.error());
    }
    outcomes.emplace_back(std::move(item.path), Upsert{*id, 0100644, item.observation.stat});
  }

  apply_outcomes(context.index, outcomes, result);
  return result;
}

}  // namespace

Result<Plan> SnapshotWriter::plan_in_span(WriterContext& context, PlanMode mode) {
  base::log::Span span(base::log::Level::Info, "snapvault::engine::snapshot_writer::plan", "snapshot_writer.plan",
                       {{"mode", mode.text()}});
  auto plan = SnapshotWriter::plan(context, mode);
  if (!plan) {
    record_error(span, plan.error(), std::nullopt);
    return plan;
  }
  std::uint64_t reuse = 0, read = 0, remove = 0;
  for (const auto& [path, action] : plan->actions) {
    if (std::holds_alternative<PlanAction::ReuseOrRead>(action.value)) ++reuse;
    else if (std::holds_alternative<PlanAction::Read>(action.value)) ++read;
    else ++remove;
  }
  span.record({{"actions_reuse_or_read", reuse},
               {"actions_read", read},
               {"actions_remove", remove},
               {"paths_skipped", plan->paths_skipped}});
  return plan;
}

namespace {

// Ingest with the reuse sources loaded, while the plan ran, by `preloaded`
// (when valid).
Result<IngestResult> ingest_planned(WriterContext& context, Plan plan, PlanMode mode,
                                    std::future<ReuseSources> preloaded, std::optional<ErrorLocation>* location) {
  const bool any_reuse = std::any_of(plan.actions.begin(), plan.actions.end(), [](const auto& item) {
    return std::holds_alternative<PlanAction::ReuseOrRead>(item.second.value);
  });
  ReuseSources sources = preloaded.valid() ? preloaded.get()
                         : any_reuse       ? load_reuse_sources(ReuseLocations::of(context))
                                           : ReuseSources{};
  base::log::Span span(kIngestTarget, "snapshot_writer.ingest");
  std::optional<ErrorLocation> where;
  auto result = ingest_in_span(context, plan, mode, sources, &where);
  if (!result) {
    record_error(span, result.error(), where);
    if (location != nullptr) *location = where;
    return result;
  }
  span.record({{"blobs_reused", result->blobs_reused},
               {"blobs_written", result->blobs_written},
               {"blobs_skipped", result->blobs_skipped},
               {"bytes_written", result->bytes_written}});
  base::metrics::histogram("codebase_snapshot.client.snapshot.blobs_written").record(double(result->blobs_written));
  base::metrics::histogram("codebase_snapshot.client.snapshot.blobs_skipped").record(double(result->blobs_skipped));
  base::metrics::histogram("codebase_snapshot.client.snapshot.bytes_written").record(double(result->bytes_written));
  return result;
}

// A start-up plan holds every file as a reuse candidate, so the git indexes
// that vouch for them are loaded on a thread of their own while it runs; none
// when that thread cannot start (ingest loads them itself).
std::future<ReuseSources> preload_reuse_sources(const WriterContext& context, PlanMode mode) {
  if (mode.kind != PlanMode::Kind::Startup || (!context.git_index && context.submodules.empty())) return {};
  try {
    return std::async(std::launch::async,
                      [at = ReuseLocations::of(context)] { return load_reuse_sources(at); });
  } catch (const std::system_error&) {
    return {};
  }
}

}  // namespace

Result<IngestResult> SnapshotWriter::ingest(WriterContext& context, Plan plan, PlanMode mode,
                                            std::optional<ErrorLocation>* location) {
  return ingest_planned(context, std::move(plan), mode, {}, location);
}

Result<SnapshotOutcome> SnapshotWriter::write(WriterContext& context, PlanMode mode, bool force_full_tree_rebuild,
                                              const SnapshotOptions& options) {
  std::future<ReuseSources> sources = preload_reuse_sources(context, mode);
  auto plan = plan_in_span(context, mode);
  if (!plan) return std::unexpected(plan.error());
  auto ingested = ingest_planned(context, std::move(*plan), mode, std::move(sources), nullptr);
  if (!ingested) return std::unexpected(ingested.error());

  base::log::Span span(kCommitTarget, "snapshot_writer.commit");
  std::optional<ErrorLocation> location;
  CommitInput input{context.repo,
                    context.index,
                    context.ignore,
                    context.ref_prefix,
                    options,
                    std::move(ingested->changed_paths),
                    force_full_tree_rebuild,
                    ingested->index_changed || force_full_tree_rebuild,
                    &location,
                    &span};
  auto committed = commit_snapshot(std::move(input));
  if (!committed) {
    record_error(span, committed.error(), location);
    return std::unexpected(committed.error());
  }
  return SnapshotOutcome{committed->commit_id,    committed->tree_id,       ingested->blobs_reused,
                         ingested->blobs_written, ingested->blobs_skipped,  ingested->bytes_written,
                         ingested->paths_removed, committed->tree_upserts,  committed->tree_removals,
                         committed->tree_strategy, committed->index_written};
}

}  // namespace snapvault
