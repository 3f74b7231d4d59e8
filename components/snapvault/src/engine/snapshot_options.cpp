#include "snapvault/engine/snapshot_options.hpp"

#include "base/metrics.hpp"

namespace snapvault {

void record_snapshot_metrics(std::string_view outcome, bool buffer_overflowed,
                             std::uint64_t pending_changes, std::string_view tree_strategy,
                             double duration_ms) {
  const base::metrics::Labels labels{{"outcome", std::string(outcome)},
                                     {"buffer_overflowed", buffer_overflowed ? "true" : "false"},
                                     {"tree_strategy", std::string(tree_strategy)}};
  base::metrics::counter("codebase_snapshot.client.snapshot.attempts", labels).increment(1);
  base::metrics::histogram("codebase_snapshot.client.snapshot.duration_ms", labels).record(duration_ms);
  base::metrics::histogram("codebase_snapshot.client.snapshot.pending_changes")
      .record(static_cast<double>(pending_changes));
}

}  // namespace snapvault
