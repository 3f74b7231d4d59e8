// Every way a cycle ends: the host's result and the metrics, in order.
#include <gtest/gtest.h>

#include "history_session/cycle_result.hpp"
#include <fmt/format.h>

#include "test_support/capture.hpp"

namespace history_session {
namespace {

using codebase_snapshot_history::CyclePack;
using codebase_snapshot_history::CycleTermination;
using codebase_snapshot_rpc::Code;
using codebase_snapshot_rpc::RpcError;
using namespace std::chrono_literals;

CycleStats stats(bool with_pack, CycleTermination termination = CycleTermination::QueueEmpty) {
  CycleStats s;
  if (with_pack) s.pack = CyclePack{};
  s.elapsed = 1500us;
  s.commits_packed = 3;
  s.commits_failed = 1;
  s.more_pending = true;
  s.termination = termination;
  return s;
}

UploadError rpc(RpcError error) { return UploadError{UploadError::Kind::Rpc, {}, {}, {}, std::move(error)}; }
UploadError of_kind(UploadError::Kind kind) { return UploadError{kind, "/p.pack", {}, "m", std::nullopt}; }

const std::vector<std::string> kStats{"histogram codebase_snapshot.client.history.cycle.duration_ms 1.5",
                                      "histogram codebase_snapshot.client.history.cycle.commits_packed 3",
                                      "histogram codebase_snapshot.client.history.cycle.commits_failed 1"};

// The updates from `from` on, one line each: "kind name{label=value} value".
std::vector<std::string> lines(const test_support::MetricCapture& capture, std::size_t from) {
  std::vector<std::string> out;
  auto updates = capture.updates();
  for (std::size_t i = from; i < updates.size(); ++i) {
    std::string labels;
    for (const auto& [k, v] : updates[i].labels) labels += (labels.empty() ? "" : ",") + k + "=" + v;
    out.push_back(fmt::format("{} {}{} {}", updates[i].kind, updates[i].name, labels.empty() ? "" : "{" + labels + "}",
                              updates[i].value));
  }
  return out;
}

std::vector<std::string> with(std::vector<std::string> lines, std::initializer_list<std::string> more) {
  lines.insert(lines.end(), more);
  return lines;
}

TEST(CycleResult, EachOutcomeGivesItsResultAndMetrics) {
  auto capture = test_support::MetricCapture::install();
  ASSERT_TRUE(capture);
  const std::string terminations = "counter codebase_snapshot.client.history.cycle.terminations{reason=queue_empty} 1";
  const std::string upload = "histogram codebase_snapshot.client.history.upload.duration_ms 2";
  const auto attempts = [](const char* outcome) {
    return std::string("counter codebase_snapshot.client.history.attempts{outcome=") + outcome + "} 1";
  };
  const auto failure = [](const char* code, RetryStrategy strategy) {
    return CycleResult{false, std::nullopt, CycleFailure{code, strategy}};
  };
  struct Case {
    const char* name;
    CycleOutcome outcome;
    CycleResult result;
    std::vector<std::string> metrics;
  };
  std::vector<Case> cases;
  cases.push_back({"success", outcome::Success{stats(true), 2ms}, CycleResult{true, true, std::nullopt},
                   with(kStats, {terminations, upload, attempts("success")})});
  cases.push_back({"no pack", outcome::Success{stats(false), 2ms}, CycleResult{true, true, std::nullopt},
                   with(kStats, {terminations, attempts("no_op")})});
  cases.push_back({"compute failed", outcome::CycleFailed{kPhaseCompute, "boom", std::nullopt},
                   failure("cycle_compute", RetryStrategy::Backoff), {attempts("cycle_failed")}});
  cases.push_back({"writer poisoned",
                   outcome::CycleFailed{kPhaseFinalize, "pack finalize failed (writer poisoned)",
                                        stats(false, CycleTermination::WriterPoisoned)},
                   failure("cycle_finalize", RetryStrategy::Backoff),
                   with(kStats, {"counter codebase_snapshot.client.history.cycle.terminations{reason=writer_poisoned} 1",
                                 attempts("cycle_failed")})});
  cases.push_back({"finalize failed", outcome::FinalizeFailed{"disk I/O error", stats(true), 2ms},
                   failure("cycle_finalize", RetryStrategy::Backoff),
                   with(kStats, {terminations, upload, attempts("finalize_failed")})});
  cases.push_back({"disposed", outcome::Disposed{}, failure("session_disposed", RetryStrategy::Backoff),
                   {attempts("disposed")}});
  cases.push_back({"disposed after compute",
                   outcome::Disposed{stats(false, CycleTermination::CommitPaused)},
                   failure("session_disposed", RetryStrategy::Backoff),
                   with(kStats, {"counter codebase_snapshot.client.history.cycle.terminations{reason=commit_paused} 1",
                                 attempts("disposed")})});
  cases.push_back({"aborted", outcome::UploadFailed{of_kind(UploadError::Kind::Aborted), stats(true), 2ms},
                   failure("host_aborted", RetryStrategy::Never),
                   with(kStats, {terminations, upload, attempts("aborted")})});
  cases.push_back({"open pack", outcome::UploadFailed{of_kind(UploadError::Kind::OpenPack), stats(true), 2ms},
                   failure("open_pack", RetryStrategy::Backoff),
                   with(kStats, {terminations, upload, attempts("upload_failed")})});
  cases.push_back({"read pack", outcome::UploadFailed{of_kind(UploadError::Kind::ReadPack), stats(true), 2ms},
                   failure("read_pack", RetryStrategy::Backoff),
                   with(kStats, {terminations, upload, attempts("upload_failed")})});
  cases.push_back({"chunk size",
                   outcome::UploadFailed{of_kind(UploadError::Kind::InvalidServerChunkSize), stats(true), 2ms},
                   failure("invalid_server_chunk_size", RetryStrategy::Never),
                   with(kStats, {terminations, upload, attempts("upload_failed")})});
  const std::vector<std::tuple<RpcError, const char*, RetryStrategy>> rpc_cases{
      {RpcError(RpcError::Kind::Unauthenticated, "x"), "unauthenticated", RetryStrategy::RefreshAuth},
      {RpcError(RpcError::Kind::NetworkTooSlow, "x"), "network_too_slow", RetryStrategy::WaitForBetterNetwork},
      {RpcError(RpcError::Kind::Unavailable, "x"), "unavailable", RetryStrategy::Backoff},
      {RpcError(RpcError::Kind::FailedPrecondition, "x"), "failed_precondition", RetryStrategy::Backoff},
      {RpcError(RpcError::Kind::Setup, "x"), "setup", RetryStrategy::Never},
      {RpcError(RpcError::Kind::PermissionDenied, "x"), "permission_denied", RetryStrategy::Never},
      {RpcError::unknown_status(Code::Aborted, "x"), "aborted", RetryStrategy::Never},
  };
  for (const auto& [error, code, strategy] : rpc_cases)
    cases.push_back({code, outcome::UploadFailed{rpc(error), stats(true), 2ms}, failure(code, strategy),
                     with(kStats, {terminations, upload, attempts("upload_failed")})});

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = capture->updates().size();
    EXPECT_EQ(build_cycle_result(std::move(c.outcome)), c.result);
    EXPECT_EQ(lines(*capture, before), c.metrics);
  }
}

}  // namespace
}  // namespace history_session
