#include "snapvault/engine/scan_lane.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "snapvault/index/parallel_diff.hpp"

namespace snapvault {

namespace {
constexpr std::string_view kTarget = "snapvault::engine::workers::scan";
}

void run_scan_worker(ScanJob job, const LaneResultSender& sender) {
  base::log::Span span(base::log::Level::Info, kTarget, "scan",
                       {{"entries_scanned", ""}, {"changed_detected", ""}, {"files_discovered", ""},
                        {"secondary_index_entries", ""}});
  const auto start = std::chrono::steady_clock::now();
  const IndexView view{job.timestamp, job.entries, job.paths};
  const std::uint64_t entries = job.entries.size();

  auto fail = [&](const SnapshotError& error) {
    (void)sender.send(LaneResult{MaintenanceLane::Scan, job.run_id, LaneFailed{error.message()}});
  };
  auto diffs = index::secondary::diff::parallel_diff(view, job.context);
  if (!diffs) return fail(diffs.error());
  ScanPatch patch;
  for (auto& diff : *diffs)
    if (diff.kind != ChangeKind::Unreadable) patch.changed.push_back(std::move(diff.path));
  auto discovered = index::secondary::diff::discover_paths(view, job.context, job.walker_threads);
  if (!discovered) return fail(discovered.error());
  patch.discovered = std::move(*discovered);

  patch.epoch = job.epoch;
  patch.entries_scanned = entries;
  patch.changed_detected = patch.changed.size();
  patch.files_discovered = patch.discovered.size();
  span.record({{"entries_scanned", entries},
               {"changed_detected", patch.changed_detected},
               {"files_discovered", patch.files_discovered},
               {"secondary_index_entries", entries}});
  const auto now = std::chrono::steady_clock::now();
  const double ms = now > start ? static_cast<double>(
                                      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count())
                                : 0.0;
  base::metrics::histogram("codebase_snapshot.client.scan.duration_ms").record(ms);
  base::metrics::counter("codebase_snapshot.client.scan.attempts", {{"outcome", "success"}}).increment(1);
  LOG_INFO(kTarget, "Scan worker complete", {"entries_scanned", entries},
           {"changed_detected", patch.changed_detected}, {"files_discovered", patch.files_discovered});
  (void)sender.send(LaneResult{MaintenanceLane::Scan, job.run_id, std::move(patch)});
}

}  // namespace snapvault
