#include "history_session/cycle_result.hpp"

#include "base/debug_quote.hpp"
#include "base/log.hpp"
#include "base/metrics.hpp"

namespace history_session {
namespace {

using codebase_snapshot_history::termination_label;

constexpr std::string_view kMetricPrefix = "codebase_snapshot.client.history.";

std::string metric(std::string_view name) { return std::string(kMetricPrefix) + std::string(name); }

double millis(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

void record_stats(const CycleStats& stats) {
  base::metrics::histogram(metric("cycle.duration_ms")).record(millis(stats.elapsed));
  base::metrics::histogram(metric("cycle.commits_packed")).record(static_cast<double>(stats.commits_packed));
  base::metrics::histogram(metric("cycle.commits_failed")).record(static_cast<double>(stats.commits_failed));
  base::metrics::counter(metric("cycle.terminations"), {{"reason", std::string(termination_label(stats.termination))}})
      .increment(1);
}

void record_upload(const CycleStats& stats, std::chrono::nanoseconds upload_duration) {
  if (stats.pack) base::metrics::histogram(metric("upload.duration_ms")).record(millis(upload_duration));
}

CycleResult failed(CycleFailure failure) { return CycleResult{false, std::nullopt, std::move(failure)}; }

CycleFailure phase_failure(std::string_view phase, const std::string& detail) {
  LOG_WARN(kLogTarget, "Git history cycle failed", {"code", phase}, {"detail", detail});
  return CycleFailure{std::string(phase), RetryStrategy::Backoff};
}

CycleResult upload_failed(const UploadError& error) {
  CycleFailure failure = upload_error_failure(error);
  switch (error.kind) {
    case UploadError::Kind::OpenPack:
    case UploadError::Kind::ReadPack:
      LOG_WARN(kLogTarget, "Git history upload failed", {"code", failure.code},
               {"path", base::debug_quote(error.path.string())}, {"source", error.source_text()});
      break;
    case UploadError::Kind::InvalidServerChunkSize:
      LOG_WARN(kLogTarget, "Git history upload failed", {"code", failure.code}, {"msg", error.message_text});
      break;
    case UploadError::Kind::Rpc:
      LOG_WARN(kLogTarget, "Git history upload failed", {"code", failure.code},
               {"error", error.rpc ? error.rpc->message() : std::string()});
      break;
    case UploadError::Kind::Aborted: break;
  }
  record_attempt(error.kind == UploadError::Kind::Aborted ? "aborted" : "upload_failed");
  return failed(std::move(failure));
}

}  // namespace

void record_attempt(std::string_view outcome) {
  base::metrics::counter(metric("attempts"), {{"outcome", std::string(outcome)}}).increment(1);
}

CycleFailure upload_error_failure(const UploadError& error) {
  switch (error.kind) {
    case UploadError::Kind::OpenPack:
    case UploadError::Kind::ReadPack: return {std::string(error.label()), RetryStrategy::Backoff};
    case UploadError::Kind::InvalidServerChunkSize:
    case UploadError::Kind::Aborted: return {std::string(error.label()), RetryStrategy::Never};
    case UploadError::Kind::Rpc:
      if (error.rpc) return {std::string(error.rpc->label()), error.rpc->retry()};
      break;
  }
  return {std::string(error.label()), RetryStrategy::Never};
}

CycleResult build_cycle_result(CycleOutcome outcome) {
  return std::visit(
      [](auto& o) -> CycleResult {
        using O = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<O, outcome::Success>) {
          record_stats(o.stats);
          record_upload(o.stats, o.upload_duration);
          record_attempt(o.stats.pack ? "success" : "no_op");
          return CycleResult{true, o.stats.more_pending, std::nullopt};
        } else if constexpr (std::is_same_v<O, outcome::CycleFailed>) {
          if (o.stats) record_stats(*o.stats);
          CycleFailure failure = phase_failure(o.phase, o.message);
          record_attempt("cycle_failed");
          return failed(std::move(failure));
        } else if constexpr (std::is_same_v<O, outcome::FinalizeFailed>) {
          record_stats(o.stats);
          record_upload(o.stats, o.upload_duration);
          CycleFailure failure = phase_failure(kPhaseFinalize, "finalize: " + o.message);
          record_attempt("finalize_failed");
          return failed(std::move(failure));
        } else if constexpr (std::is_same_v<O, outcome::Disposed>) {
          if (o.stats) record_stats(*o.stats);
          LOG_DEBUG(kLogTarget, "Git history cycle skipped: session disposed", {"code", "session_disposed"});
          record_attempt("disposed");
          return failed(CycleFailure{"session_disposed", RetryStrategy::Backoff});
        } else {
          record_stats(o.stats);
          record_upload(o.stats, o.upload_duration);
          return upload_failed(o.error);
        }
      },
      outcome);
}

}  // namespace history_session
