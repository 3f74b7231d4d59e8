// `SnapshotOptions`: the settings of one snapshot (which ref it moves, who
// signs the commit, what the message says, when the request was made), and
// the metrics every snapshot request reports.
//
// A `CommitMessage` is either plain text or a `CommitMetadata` object that the
// commit asks, once the ignore-configuration blob is written, to render the
// message from that blob's id and the latency since `created_at`.
//
// Thread safety: options are plain values moved to the worker thread;
// `CommitMetadata` objects are immutable and may be shared between threads;
// `record_snapshot_metrics` may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace snapvault {

class CommitMetadata {
 public:
  virtual ~CommitMetadata() = default;
  // The whole commit message, given the ignore blob's id (40 lower-case hex
  // digits) and the time since the request's options were made.
  virtual std::string render_message(std::string_view ignore_blob_id,
                                     std::chrono::nanoseconds latency) const = 0;
};

struct CommitMessage {
  std::variant<std::string, std::shared_ptr<const CommitMetadata>> value;

  static CommitMessage text(std::string text) { return CommitMessage{std::move(text)}; }
  static CommitMessage metadata(std::shared_ptr<const CommitMetadata> metadata) {
    return CommitMessage{std::move(metadata)};
  }
};

struct SnapshotOptions {
  std::string ref_name = "head";
  std::string signature_name = "dorvil";
  std::string signature_email;
  CommitMessage message = CommitMessage::text("dorvil-snapshot");
  std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();
};

// Reports one finished snapshot request: the attempt counter and duration
// histogram labelled outcome / buffer_overflowed / tree_strategy, then the
// pending-changes histogram. `tree_strategy` is "n/a" for a failed request.
void record_snapshot_metrics(std::string_view outcome, bool buffer_overflowed,
                             std::uint64_t pending_changes, std::string_view tree_strategy,
                             double duration_ms);

}  // namespace snapvault
