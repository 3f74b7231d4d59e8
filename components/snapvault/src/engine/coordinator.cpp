#include "snapvault/engine/coordinator.hpp"

#include <optional>
#include <thread>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "fmt/format.h"
#include "snapvault/engine/lane_policy.hpp"
#include "snapvault/engine/lane_result.hpp"
#include "snapvault/engine/repack_lane.hpp"
#include "snapvault/engine/scan_lane.hpp"
#include "snapvault/engine/store_layout.hpp"
#include "snapvault/objects/pack_reader.hpp"
#include "snapvault/tree_path.hpp"

namespace snapvault {

namespace {

namespace chan = base::chan;

constexpr std::string_view kTarget = "snapvault::engine::coordinator";
constexpr std::string_view kScanTarget = "snapvault::engine::coordinator::scan";
constexpr std::string_view kRepackTarget = "snapvault::engine::coordinator::repack";
constexpr std::size_t kDrainLimit = 64;
constexpr auto kJoinLimit = std::chrono::seconds(5);
constexpr auto kJoinPoll = std::chrono::milliseconds(50);

class Loop {
 public:
  Loop(Snapshotter& s, CommandReceiver commands)
      : s_(s),
        commands_(std::move(commands)),
        lanes_(s.config().scan_interval, s.config().shadow_repack, s.config().blob_repack, now()) {
    auto [tx, rx] = chan::unbounded<LaneResult>();
    results_tx_.emplace(std::move(tx));
    results_rx_.emplace(std::move(rx));
  }

  void run() {
    chan::Select select;
    std::optional<std::expected<SnapshotterCommand, chan::RecvError>> command;
    std::optional<std::expected<LaneResult, chan::RecvError>> result;
    select.recv<SnapshotterCommand>(*commands_, [&](auto got) { command.emplace(std::move(got)); });
    select.recv<LaneResult>(*results_rx_, [&](auto got) { result.emplace(std::move(got)); });
    while (true) {
      command.reset();
      result.reset();
      if (auto wait = lanes_.wait_time(now())) select.wait_for(*wait);
      else select.wait();
      if (command) {
        if (!*command || !execute(std::move(**command)) || !drain()) return shutdown();
      } else if (result) {
        if (!*result)
          base::panic("internal error: entered unreachable code: worker result channel disconnected while owner holds sender");
        apply(std::move(**result));
      }
      lanes_.sweep_timeouts(now());
      for (auto lane : lanes_.due(now())) launch(lane);
    }
  }

 private:
  Instant now() const { return s_.config().now(); }

  // False when a `Run` closure threw.
  bool execute(SnapshotterCommand command) {
    if (auto* run = std::get_if<SnapshotterCommand::Run>(&command.value)) {
      try {
        run->closure(s_);
      } catch (...) {
        return false;
      }
      if (run->takes_snapshot) ++scan_epoch_;
      return true;
    }
    auto& paths = std::get<SnapshotterCommand::RecordChanges>(command.value).paths;
    for (auto& path : paths) {
      if (auto valid = validate_snapshot_tree_path(path); !valid) {
        LOG_ERROR(kTarget, "Path validation failed in record_changes: " + message(valid.error()));
        // The paths dropped here are found again by a full scan.
        s_.request_full_scan();
        break;
      }
      s_.change_buffer().record(std::move(path));
    }
    return true;
  }

  // False when a `Run` closure threw.
  bool drain() {
    for (std::size_t handled = 0; handled < kDrainLimit; ++handled) {
      auto next = commands_->try_recv();
      if (!next) return true;  // empty, or closed: the next select notices
      if (!execute(std::move(*next))) return false;
    }
    return true;
  }

  void apply(LaneResult result) {
    const std::string lane_name(maintenance::display(result.lane));
    if (!lanes_.is_current(result.lane, result.run_id)) {
      LOG_DEBUG(kTarget, "Dropping stale worker result", {"lane", lane_name}, {"run_id", result.run_id});
      return;
    }
    std::visit([&](auto& value) { apply_value(result.lane, value); }, result.value);
  }

  void apply_value(MaintenanceLane, ScanPatch& patch) {
    if (patch.epoch != scan_epoch_) {
      base::metrics::counter("codebase_snapshot.client.scan.stale_patch_dropped").increment(1);
      LOG_INFO(kScanTarget, "Scan patch stale (epoch mismatch), dropping and requeueing scan");
      lanes_.succeed(MaintenanceLane::Scan, now());
      lanes_.scan_requested = true;
      return;
    }
    for (auto& path : patch.changed) s_.change_buffer().record(std::move(path));
    for (auto& path : patch.discovered) s_.change_buffer().record(std::move(path));
    LOG_INFO(kScanTarget, "Scan patch applied", {"entries_scanned", patch.entries_scanned},
             {"changed", patch.changed_detected}, {"discovered", patch.files_discovered},
             {"entry_count", static_cast<std::uint64_t>(s_.index().size())});
    lanes_.succeed(MaintenanceLane::Scan, now());
  }

  void apply_value(MaintenanceLane lane, RefreshRequest& request) {
    bool failed = false;
    if (lane == MaintenanceLane::BlobRepack) {
      snapshot::match_path_records(s_.repo().external_sources(), s_.shared_objects_dir());
    } else if (auto found = s_.repo().find_object(Oid{}); !found) {
      failed = true;
      LOG_ERROR("snapvault::storage::shadow_repo",
                "ODB refresh failed after repack — newly packed objects may not be discoverable until next refresh. "
                "Error: " + found.error().message());
    }
    if (!request.ack.try_send(failed)) {
      LOG_WARN(kTarget, "Failed to send refresh ack — worker may have exited",
               {"lane", maintenance::display(lane)});
      lanes_.enter_backoff(lane, now());
    }
  }

  void apply_value(MaintenanceLane lane, RepackDone& done) {
    const auto& o = done.outcome;
    const std::string target(maintenance::display(o.target));
    using Kind = workers::RepackOutcome::Kind;
    switch (o.kind) {
      case Kind::Completed:
        LOG_INFO(kRepackTarget, "Repack complete", {"target", target}, {"packs_merged", o.packs_merged},
                 {"objects_written", o.objects_written}, {"remaining_packs", o.remaining_packs});
        lanes_.succeed(lane, now());
        break;
      case Kind::Noop:
        LOG_DEBUG(kRepackTarget, "Repack noop — geometric invariant holds", {"target", target},
                  {"remaining_packs", o.remaining_packs});
        lanes_.succeed(lane, now());
        break;
      case Kind::Aborted:
        LOG_WARN(kRepackTarget, "Repack aborted — ODB refresh refused, duplicate packs kept", {"target", target},
                 {"packs_merged", o.packs_merged}, {"objects_written", o.objects_written},
                 {"remaining_packs", o.remaining_packs});
        if (lane == MaintenanceLane::ShadowRepack) lanes_.abort_shadow_repack(now());
        else lanes_.enter_backoff(lane, now());
        break;
    }
  }

  void apply_value(MaintenanceLane lane, LaneFailed& failed) {
    LOG_ERROR(kTarget, "Worker failed", {"lane", maintenance::display(lane)}, {"error", failed.error});
    lanes_.enter_backoff(lane, now());
  }

  std::expected<LaneThread, std::string> start_lane(MaintenanceLane lane, std::uint64_t run_id,
                                                std::function<void(const LaneResultSender&)> body) {
    LaneThread lane_thread;
    auto finished = lane_thread.finished;
    LaneResultSender body_tx = *results_tx_;
    LaneResultSender guard_tx = *results_tx_;
    auto dispatcher = base::log::current_dispatcher();
    auto spawned = s_.config().spawn(
        "snapvault-" + std::string(maintenance::display(lane)),
        [lane, run_id, dispatcher, body_tx, guard_tx, finished, body = std::move(body)]() mutable {
          run_lane_harness(lane, run_id, std::move(dispatcher), guard_tx, [&] { body(body_tx); });
          finished->store(true, std::memory_order_release);
        });
    if (!spawned) return std::unexpected(spawned.error());
    lane_thread.thread = std::move(*spawned);
    return lane_thread;
  }

  void launch(MaintenanceLane lane) {
    if (lane == MaintenanceLane::Scan) launch_scan();
    else launch_repack(lane == MaintenanceLane::ShadowRepack ? RepackTarget::Shadow : RepackTarget::Blob);
  }

  void launch_scan() {
    auto& slot = lanes_.slot(MaintenanceLane::Scan);
    const std::uint64_t run_id = slot.next_run_id++;
    auto rules = ignore::walk::build_root_matcher(s_.root(), s_.config().ignore);
    s_.set_ignore_rules(rules);
    auto job = std::make_shared<ScanJob>(ScanJob{s_.index().state().entries, s_.index().state().paths,
                                                 s_.index().write_time(),
                                                 IgnoreContext{s_.root(), s_.config().ignore, std::move(rules)},
                                                 scan_epoch_, run_id,
                                                 ignore::walk::walker_threads(s_.config().processors())});
    LOG_INFO(kScanTarget, "Launching scan worker");
    auto started = start_lane(MaintenanceLane::Scan, run_id,
                              [job](const LaneResultSender& tx) { run_scan_worker(std::move(*job), tx); });
    if (!started) {
      LOG_ERROR(kScanTarget, "Failed to spawn scan worker: " + started.error());
      lanes_.enter_backoff(MaintenanceLane::Scan, now());
      return;
    }
    lanes_.start_running(MaintenanceLane::Scan, run_id, std::move(*started), now());
  }

  void launch_repack(RepackTarget target) {
    const MaintenanceLane lane = lane_of(target);
    const std::string target_name(maintenance::display(target));
    const auto& policy = lanes_.policy(lane);
    if (!policy) return;
    const std::filesystem::path pack_dir = target == RepackTarget::Shadow ? s_.codebase_dir() / "objects" / "pack"
                                                                          : s_.shared_objects_dir() / "pack";
    const auto& pause = s_.config().storage_pause;
    if (pause && pause->load(std::memory_order_acquire)) {
      LOG_DEBUG(kRepackTarget, "Skipping geometric repack: storage budget pause flag set", {"target", target_name});
      base::metrics::counter("codebase_snapshot.client.repack.skipped_storage_budget_pause", {{"target", target_name}})
          .increment(1);
      return lanes_.complete(lane, now());
    }
    const std::uint64_t count = count_pack_indexes(pack_dir);
    if (count < policy->min_packs) return lanes_.complete(lane, now());
    auto job = std::make_shared<RepackJob>();
    if (target == RepackTarget::Blob) {
      auto lock = FileLock::try_acquire(s_.shared_root().path / store_layout::kMaintenanceLock);
      if (!lock) {
        LOG_WARN(kRepackTarget,
                 fmt::format("Failed to acquire maintenance.lock for {} repack: {}", target_name, lock.error().message()));
        return lanes_.complete(lane, now());
      }
      if (!*lock) {
        LOG_DEBUG("snapvault::storage::shared_root::maintenance",
                  "Skipping maintenance: another process holds `maintenance.lock`");
        base::metrics::counter("codebase_snapshot.client.maintenance.lock_contention", {{"lane", "blobstore_repack"}})
            .increment(1);
        return lanes_.complete(lane, now());
      }
      job->maintenance_lock.emplace(std::move(**lock));
    }
    auto& slot = lanes_.slot(lane);
    const std::uint64_t run_id = slot.next_run_id++;
    job->pack_dir = pack_dir;
    job->policy = *policy;
    job->run_id = run_id;
    job->target = target;
    LOG_INFO(kRepackTarget, fmt::format("Launching {} repack: {} packs in {}", target_name, count, pack_dir.string()));
    auto started =
        start_lane(lane, run_id, [job](const LaneResultSender& tx) { run_repack_worker(std::move(*job), tx); });
    if (!started) {
      LOG_ERROR(kRepackTarget, fmt::format("Failed to spawn {} repack worker: {}", target_name, started.error()));
      lanes_.enter_backoff(lane, now());
      return;
    }
    lanes_.start_running(lane, run_id, std::move(*started), now());
  }

  void shutdown() {
    results_tx_.reset();
    results_rx_.reset();
    auto threads = lanes_.shutdown();
    if (!threads.empty())
      LOG_INFO(kTarget, "Shutting down, joining in-flight workers", {"count", static_cast<std::uint64_t>(threads.size())});
    for (auto& lane_thread : threads) {
      const auto waiting_since = std::chrono::steady_clock::now();
      while (!lane_thread.is_finished() && std::chrono::steady_clock::now() - waiting_since < kJoinLimit)
        std::this_thread::sleep_for(kJoinPoll);
      if (lane_thread.is_finished()) {
        if (lane_thread.thread.joinable()) lane_thread.thread.join();
      } else {
        LOG_WARN(kTarget, "Worker did not finish within timeout, abandoning");
        lane_thread.detach();
      }
    }
    commands_.reset();
  }

  Snapshotter& s_;
  std::optional<CommandReceiver> commands_;
  LaneTable lanes_;
  std::optional<LaneResultSender> results_tx_;
  std::optional<chan::Receiver<LaneResult>> results_rx_;
  std::uint64_t scan_epoch_ = 0;
};

}  // namespace

void Coordinator::run(Snapshotter& snapshotter, CommandReceiver commands) {
  Loop loop(snapshotter, std::move(commands));
  loop.run();
}

}  // namespace snapvault
