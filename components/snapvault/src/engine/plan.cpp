#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "base/error.hpp"
#include "base/log.hpp"
#include "snapvault/engine/snapshot_writer.hpp"
#include "snapvault/git_dir/capture.hpp"
#include "snapvault/index/parallel_diff.hpp"
#include "snapvault/index/secondary_diff.hpp"

namespace snapvault {

namespace {

constexpr const char* kPlanTarget = "snapvault::engine::snapshot_writer::plan";

namespace diff = index::secondary::diff;

// Inserts one comparison record by its kind; gives false for an unreadable path.
bool insert_record(Plan& plan, EntryDiff record) {
  switch (record.kind) {
    case ChangeKind::Modified:
    case ChangeKind::Added:
      plan.actions.insert_or_assign(std::move(record.path),
                                    PlanAction{PlanAction::ReuseOrRead{Observation{record.metadata, record.stat}}});
      return true;
    case ChangeKind::Racy:
      plan.actions.insert_or_assign(
          std::move(record.path), PlanAction{PlanAction::Read{static_cast<std::uint64_t>(record.metadata.st_size)}});
      return true;
    case ChangeKind::Removed:
      plan.actions.insert_or_assign(std::move(record.path), PlanAction{PlanAction::Remove{}});
      return true;
    case ChangeKind::Unreadable: return false;
  }
  return false;
}

std::uint64_t insert_all(Plan& plan, std::vector<EntryDiff>& records) {
  std::uint64_t unreadable = 0;
  for (auto& record : records)
    if (!insert_record(plan, std::move(record))) ++unreadable;
  return unreadable;
}

// Runs `body` on a thread of its own; an exception inside it is carried to
// the joining thread as a panic with `panic_text`.
class ScopedWorker {
 public:
  template <typename Body>
  static Result<ScopedWorker> start(Body body) {
    ScopedWorker worker;
    try {
      worker.thread_ = std::thread([&failure = *worker.failure_, body = std::move(body)]() mutable {
        try {
          body();
        } catch (...) {
          failure = std::current_exception();
        }
      });
    } catch (const std::system_error& error) {
      return std::unexpected(SnapshotError(IoError::os(error.code().value())));
    }
    return worker;
  }
  ScopedWorker(ScopedWorker&&) = default;
  ~ScopedWorker() {
    if (thread_.joinable()) thread_.join();
  }
  void join(const char* panic_text) {
    thread_.join();
    if (*failure_) base::panic(panic_text);
  }

 private:
  ScopedWorker() = default;
  std::thread thread_;
  std::unique_ptr<std::exception_ptr> failure_ = std::make_unique<std::exception_ptr>();
};

Result<std::uint64_t> plan_incremental(Plan& plan, const IndexView& view, const IgnoreContext& context,
                                       std::span<const std::string> pending) {
  plan.actions.reserve(pending.size());
  if (pending.empty()) return 0;
  const std::vector<std::string> paths(pending.begin(), pending.end());
  auto records = diff::parallel_diff_paths(view, paths, context);
  if (!records) return std::unexpected(records.error());
  return insert_all(plan, *records);
}

Result<std::uint64_t> plan_full(Plan& plan, const IndexView& view, const IgnoreContext& context) {
  plan.actions.reserve(view.entries.size());
  std::optional<Result<std::vector<EntryDiff>>> changed, added;
  auto diff_thread = ScopedWorker::start([&] { changed = diff::parallel_diff(view, context); });
  if (!diff_thread) return std::unexpected(diff_thread.error());
  auto discover_thread = ScopedWorker::start([&] { added = diff::join_walkers(view, context); });
  if (!discover_thread) return std::unexpected(discover_thread.error());
  diff_thread->join("full_scan diff worker should not panic");
  discover_thread->join("full_scan discover worker should not panic");
  if (!*changed) return std::unexpected(changed->error());
  if (!*added) return std::unexpected(added->error());
  return insert_all(plan, **changed) + insert_all(plan, **added);
}

Result<std::uint64_t> plan_startup(Plan& plan, const IndexView& view, const IgnoreContext& context,
                                   ShadowRepo& repo) {
  std::optional<Result<std::vector<EntryDiff>>> added;
  auto discover_thread = ScopedWorker::start([&] { added = diff::join_walkers(view, context); });
  if (!discover_thread) return std::unexpected(discover_thread.error());
  auto probes = diff::parallel_probe(view, context);
  discover_thread->join("full_scan discover worker should not panic");
  if (!probes) return std::unexpected(probes.error());
  if (!*added) return std::unexpected(added->error());
  std::sort(probes->begin(), probes->end(),
            [](const EntryProbe& a, const EntryProbe& b) { return a.position < b.position; });

  std::vector<EntryDiff> probed;
  std::vector<std::pair<std::string, std::uint64_t>> missing_blobs;
  auto probe = probes->begin();
  for (std::size_t i = 0; i < view.entries.size(); ++i) {
    const auto& entry = view.entries[i];
    while (probe != probes->end() && probe->position < i) ++probe;
    const bool has_probe = probe != probes->end() && probe->position == i;
    const std::string_view path = view.path_of(entry);
    if (entry.removed() || has_git_component(path)) continue;
    if (has_probe) {
      probed.push_back(EntryDiff{probe->kind, probe->metadata, probe->stat, std::string(path)});
    } else if (!repo.has_object(entry.id)) {
      missing_blobs.emplace_back(std::string(path), entry.stat.size);
    }
  }
  plan.actions.reserve(probed.size() + (*added)->size() + missing_blobs.size());
  std::uint64_t unreadable = insert_all(plan, probed) + insert_all(plan, **added);
  for (auto& [path, size] : missing_blobs)
    plan.actions.insert_or_assign(std::move(path), PlanAction{PlanAction::Read{size}});
  return unreadable;
}

}  // namespace

std::string_view PlanMode::text() const {
  switch (kind) {
    case Kind::Startup: return "startup";
    case Kind::Full: return "full";
    case Kind::Incremental: return "incremental";
  }
  return "full";
}

Result<Plan> SnapshotWriter::plan(WriterContext& context, PlanMode mode) {
  const IgnoreContext ignore_context{context.root, context.ignore, context.root_matcher};
  const IndexView view = context.index.view();
  Plan plan;
  Result<std::uint64_t> unreadable = 0;
  switch (mode.kind) {
    case PlanMode::Kind::Incremental: unreadable = plan_incremental(plan, view, ignore_context, mode.pending); break;
    case PlanMode::Kind::Full: unreadable = plan_full(plan, view, ignore_context); break;
    case PlanMode::Kind::Startup: unreadable = plan_startup(plan, view, ignore_context, context.repo); break;
  }
  if (!unreadable) return std::unexpected(unreadable.error());
  if (*unreadable != 0) {
    static constexpr const char* kTexts[] = {"Startup planning skipped {} paths due to transient I/O errors",
                                             "Full planning skipped {} paths due to transient I/O errors",
                                             "Incremental planning skipped {} paths due to transient I/O errors"};
    LOG_WARN(kPlanTarget, fmt::format(fmt::runtime(kTexts[static_cast<int>(mode.kind)]), *unreadable));
  }
  plan.paths_skipped = *unreadable;
  git_dir::merge_capture(plan, context.root, context.index, mode, context.repo);
  return plan;
}

}  // namespace snapvault
