// How one history cycle ended, and what the host is told about it.
//
// The cycle (upload_cycle.hpp) ends with a `CycleOutcome`; `build_cycle_result`
// records the cycle's metrics, logs the outcome's event and turns it into the
// `CycleResult` the host receives: success with whether commits remain, or a
// failure code with the `RetryStrategy` the host applies before its next
// cycle. The cycle never retries by itself.
//
// Metrics (all under "codebase_snapshot.client.history.", recorded in this
// order, through the process-wide recorder): cycle.duration_ms,
// cycle.commits_packed, cycle.commits_failed and cycle.terminations{reason}
// when the outcome carries the compute step's stats; upload.duration_ms when
// a pack was uploaded or tried; attempts{outcome} always.
//
// Thread safety: plain functions; metrics and logs may be used from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "codebase_snapshot_history/cycle.hpp"
#include "codebase_snapshot_history/errors.hpp"

namespace history_session {

inline constexpr std::string_view kLogTarget = "workspace_native::git_history";

using codebase_snapshot_history::CycleStats;
using codebase_snapshot_history::UploadError;

// The service client's retry advice, in the host's enum order; named by
// `codebase_snapshot_rpc::RpcError::retry_name` ("never", "backoff", ...).
using RetryStrategy = codebase_snapshot_rpc::RpcError::Retry;

struct CycleFailure {
  std::string code;
  RetryStrategy retry_strategy = RetryStrategy::Backoff;
  friend bool operator==(const CycleFailure&, const CycleFailure&) = default;
};

struct CycleResult {
  bool success = false;                 // kind "Success" or "Failed"
  std::optional<bool> has_pending;      // success only
  std::optional<CycleFailure> error;    // failures only
  friend bool operator==(const CycleResult&, const CycleResult&) = default;
};

// The phases a cycle can fail in, as failure codes.
inline constexpr std::string_view kPhaseSetup = "cycle_setup";
inline constexpr std::string_view kPhaseCompute = "cycle_compute";
inline constexpr std::string_view kPhaseFinalize = "cycle_finalize";

namespace outcome {
struct Success {
  CycleStats stats;
  std::chrono::nanoseconds upload_duration{0};
};
struct CycleFailed {
  std::string_view phase;
  std::string message;
  std::optional<CycleStats> stats;
};
struct FinalizeFailed {
  std::string message;
  CycleStats stats;
  std::chrono::nanoseconds upload_duration{0};
};
struct Disposed {
  std::optional<CycleStats> stats;
};
struct UploadFailed {
  UploadError error;
  CycleStats stats;
  std::chrono::nanoseconds upload_duration{0};
};
}  // namespace outcome

using CycleOutcome = std::variant<outcome::Success, outcome::CycleFailed, outcome::FinalizeFailed, outcome::Disposed,
                                  outcome::UploadFailed>;

CycleResult build_cycle_result(CycleOutcome outcome);

// The failure code and strategy of a failed upload.
CycleFailure upload_error_failure(const UploadError& error);

// Counts one attempt with the given outcome label ("panicked" for the ends
// that never reach `build_cycle_result`).
void record_attempt(std::string_view outcome);

}  // namespace history_session
