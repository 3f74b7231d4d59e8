#include "snapvault/engine/repack_lane.hpp"

#include <chrono>
#include <system_error>

#include "base/log.hpp"
#include "base/metrics.hpp"
#include "fmt/format.h"
#include "snapvault/maintenance/repack.hpp"

namespace snapvault {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "snapvault::engine::workers::repack";
using Kind = workers::RepackOutcome::Kind;

double whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  if (now < start) return 0.0;
  return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

void record_metrics(RepackTarget target, std::chrono::steady_clock::time_point start, std::string_view outcome) {
  const std::string label(maintenance::display(target));
  base::metrics::histogram("codebase_snapshot.client.repack.duration_ms", {{"target", label}})
      .record(whole_ms_since(start));
  base::metrics::counter("codebase_snapshot.client.repack.attempts", {{"outcome", std::string(outcome)}, {"target", label}})
      .increment(1);
}

void finish_repack(const RepackJob& job, std::chrono::steady_clock::time_point start, const LaneResultSender& sender,
                   base::log::Span& span, Kind kind, std::uint64_t packs_merged, std::uint64_t objects_written) {
  record_metrics(job.target, start, kind == Kind::Aborted ? "error" : "success");
  span.record({{"packs_merged", packs_merged}, {"objects_written", objects_written}});
  workers::RepackOutcome outcome{kind, packs_merged, objects_written, count_pack_indexes(job.pack_dir), job.target};
  (void)sender.send(LaneResult{lane_of(job.target), job.run_id, RepackDone{outcome}});
}

}  // namespace

std::uint64_t count_pack_indexes(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().native();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name.substr(dot + 1) == "idx") ++count;
  }
  return count;
}

void run_repack_worker(RepackJob job, const LaneResultSender& sender) {
  const MaintenanceLane lane = lane_of(job.target);
  {
    base::log::Span span(base::log::Level::Info, kTarget, "repack",
                         {{"target", maintenance::display(job.target)}, {"packs_merged", ""}, {"objects_written", ""}});
    const auto start = std::chrono::steady_clock::now();
    const auto& p = job.policy;
    maintenance::RepackConfig config{job.pack_dir, p.min_age, p.min_packs, p.max_packs, p.max_pack_bytes,
                                     p.max_merge_bytes, p.factor};
    auto merged = maintenance::repack::geometric_repack(config);
    if (!merged) {
      record_metrics(job.target, start, "error");
      (void)sender.send(LaneResult{lane, job.run_id,
                                   LaneFailed{"geometric repack merge failed: " + merged.error().message()}});
    } else if (!*merged) {
      finish_repack(job, start, sender, span, Kind::Noop, 0, 0);
    } else {
      const auto& merge = **merged;
      auto [ack_tx, ack_rx] = base::chan::bounded<bool>(1);
      bool refreshed = false;
      if (sender.send(LaneResult{lane, job.run_id, RefreshRequest{std::move(ack_tx)}})) {
        auto answer = ack_rx.recv();
        refreshed = answer.has_value() && !*answer;
      }
      if (refreshed) {
        for (const auto& file : merge.obsolete_files) {
          std::error_code ec;
          if (!fs::remove(file, ec) && ec)
            LOG_DEBUG("snapvault::maintenance::repack",
                      fmt::format("Could not delete {}: {} (will retry next cycle)", file.string(), ec.message()));
        }
        finish_repack(job, start, sender, span, Kind::Completed, merge.packs_merged, merge.objects_written);
      } else {
        LOG_WARN(kTarget, "ODB refresh failed after geometric repack; keeping duplicate packs");
        finish_repack(job, start, sender, span, Kind::Aborted, merge.packs_merged, merge.objects_written);
      }
    }
  }
  job.maintenance_lock.reset();
}

}  // namespace snapvault
