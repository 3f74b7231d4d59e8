// A dispatcher that writes human-readable, multi-line records to a file.
//
// Record layout (no colour codes, ever):
//   "  <RFC 3339 UTC time with microseconds>Z <LEVEL> <target>: <message>, a: 1, b: x"
//   "    at <source file>:<line>"
//   "    in <span target>::<span name> with <span fields>"   (innermost first)
//   ""                                                       (blank line)
// Span creation is recorded as the event "new" and span closing as "close"
// with the fields time.busy and time.idle.
//
// Thread safety: each record is formatted into a per-thread buffer and handed
// to the file in one write call; no lock is taken, so records from different
// threads are appended whole (the file should be opened with O_APPEND).
#pragma once

#include <atomic>
#include <string>

#include "base/log_dispatch.hpp"
#include "base/log_filter.hpp"

namespace base::log {

class FileDispatcher final : public Dispatcher {
 public:
  // Takes ownership of `fd`, which stays open until the dispatcher is destroyed.
  FileDispatcher(int fd, Filter filter);
  ~FileDispatcher() override;

  std::uint8_t max_level() const override { return filter_.max_level(); }
  bool enabled(Level level, std::string_view target, SpanStack spans) const override;
  bool span_wanted(Level level, std::string_view target, std::string_view name) const override;
  void on_event(const EventView& event, SpanStack spans) override;
  void on_span_new(const SpanData& span, SpanStack spans) override;
  void on_span_close(const SpanData& span, SpanStack spans, std::chrono::nanoseconds busy,
                     std::chrono::nanoseconds idle) override;

 private:
  void write_record(std::string& record);

  int fd_;
  Filter filter_;
};

// A duration with exactly two decimals ("1.23ms"), as span close records
// and the Merkle tree's timings show it; messages use `base::format_duration`.
std::string format_fixed_duration(std::chrono::nanoseconds d);

}  // namespace base::log
