#include "snapvault/engine/lane_result.hpp"

#include <optional>

#include "base/log.hpp"

namespace snapvault {

std::string panic_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown panic";
}

void run_lane_harness(MaintenanceLane lane, std::uint64_t run_id, std::shared_ptr<base::log::Dispatcher> dispatcher,
                      const LaneResultSender& guard, const std::function<void()>& body) {
  std::optional<base::log::DefaultGuard> installed;
  if (dispatcher) installed.emplace(std::move(dispatcher));
  try {
    body();
  } catch (...) {
    try {
      const std::string text = panic_message(std::current_exception());
      LOG_ERROR("snapvault::engine::workers::harness", "Worker panicked: " + text,
                {"lane", maintenance::display(lane)}, {"run_id", run_id});
      (void)guard.send(LaneResult{lane, run_id, LaneFailed{"worker panicked: " + text}});
    } catch (...) {
      // Reporting failed (out of memory): the coordinator's timeout reaps the lane.
    }
  }
}

}  // namespace snapvault
