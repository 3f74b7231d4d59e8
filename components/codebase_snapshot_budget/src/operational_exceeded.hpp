// The one counter of a store found over its operational budget, shared by the
// start-up check and the monitor.
#pragma once

#include "base/metrics.hpp"

namespace codebase_snapshot_budget {

inline void count_operational_exceeded() {
  base::metrics::counter("codebase_snapshot.client.storage_budget.operational_exceeded").increment(1);
}

}  // namespace codebase_snapshot_budget
