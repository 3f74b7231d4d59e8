// Shared fakes of the grep client tests: an event sink that records what it
// is told, and record builders.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/event_sink.hpp"
#include "index_query/records.hpp"

namespace varno::testing {

class RecordingEvents : public base::EventSink {
 public:
  void info(std::string message) override { push(infos_, std::move(message)); }
  void error(std::string message) override { push(errors_, std::move(message)); }
  void trace(std::string message) override { push(traces_, std::move(message)); }
  void varnoctl_invocation(base::VarnoctlInvocationOutcome) override {}

  std::vector<std::string> errors() const { return copy(errors_); }
  std::vector<std::string> traces() const { return copy(traces_); }

 private:
  void push(std::vector<std::string>& to, std::string message) {
    std::lock_guard lock(mutex_);
    to.push_back(std::move(message));
  }
  std::vector<std::string> copy(const std::vector<std::string>& from) const {
    std::lock_guard lock(mutex_);
    return from;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> infos_, errors_, traces_;
};

inline JsonMatch match_record(std::string path, std::uint64_t line, std::string text,
                              std::vector<SubMatch> submatches = {}) {
  JsonMatch m;
  m.path = std::move(path);
  m.line_number = line;
  m.lines = std::move(text);
  m.submatches = std::move(submatches);
  return m;
}

inline JsonContext context_record(std::string path, std::uint64_t line, std::string text) {
  JsonContext c;
  c.path = std::move(path);
  c.line_number = line;
  c.lines = std::move(text);
  return c;
}

}  // namespace varno::testing
