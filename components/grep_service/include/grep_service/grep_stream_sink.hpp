// The streaming result target of a grep client's `queryWithCallback`: hands
// every match and context line to the host as soon as the search reports it,
// until the number of submatches delivered reaches the limit.
//
// Thread safety: `accept` may be called from any number of verification
// workers at once; the counter is atomic and deliveries are serialised with
// `close`. The delivery function must not block (it queues the record to
// the host) and must be callable from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "index_query/records.hpp"

namespace varno {

struct StreamedSubmatch {
  std::string match;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const StreamedSubmatch&, const StreamedSubmatch&) = default;
};

struct StreamedMatch {
  std::string type;  // "match" or "context"
  std::string path;  // as the searcher reported it
  std::string lines;
  std::uint32_t line_number = 0;
  std::uint32_t absolute_offset = 0;
  std::vector<StreamedSubmatch> submatches;
  friend bool operator==(const StreamedMatch&, const StreamedMatch&) = default;
};

// Queues one record to the host without waiting; false when it was refused.
using StreamDelivery = std::function<bool(StreamedMatch)>;

class GrepStreamSink final : public RecordTarget {
 public:
  static constexpr std::uint64_t kDefaultLimit = 20000;

  GrepStreamSink(StreamDelivery deliver, std::uint64_t limit) : deliver_(std::move(deliver)), limit_(limit) {}

  bool wants_begin_end() const override { return false; }
  SinkFlow accept(const JsonMessage& message) override;
  // True once the submatches delivered have reached the limit, or once closed
  // (so that the search stops early).
  bool is_full() const override {
    return delivered_.load(std::memory_order_relaxed) >= limit_ || closed_.load(std::memory_order_relaxed);
  }
  // Stops delivery: once this returns, no further record reaches the host.
  // For a caller that has given up on the search (its deadline passed) while
  // the search itself runs on.
  void close();

 private:
  SinkFlow on_line(const LineRecord& record, const char* type);

  StreamDelivery deliver_;
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> delivered_{0};
  std::mutex delivery_mutex_;
  std::atomic<bool> closed_{false};
};

}  // namespace varno
