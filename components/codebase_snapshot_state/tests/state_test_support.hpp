// Helpers of the state-store tests: the sqlite3 program as a peer, a log
// capture, and ids.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/log_dispatch.hpp"
#include "codebase_snapshot_state/history_tables.hpp"
#include "test_support/scratch.hpp"

namespace state_test {

namespace fs = std::filesystem;

using test_support::ScratchDir;

// Runs SQL in the sqlite3 program on `db`; its output with the last line
// break removed.
inline std::string sqlite(const fs::path& db, const std::string& sql) {
  fs::path script = db.parent_path() / "peer.sql";
  std::ofstream(script) << sql << "\n";
  std::string out = test_support::sh("sqlite3 -batch " + test_support::shell_quote(db.string()) + " < " +
                                         test_support::shell_quote(script.string()) + " 2>&1",
                                     /*allow_failure=*/true);
  fs::remove(script);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Records the events of the state store's log targets.
class LogCapture final : public base::log::Dispatcher {
 public:
  struct Event {
    base::log::Level level;
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields;
  };

  std::uint8_t max_level() const override { return static_cast<std::uint8_t>(base::log::Level::Trace); }
  bool enabled(base::log::Level, std::string_view target, base::log::SpanStack) const override {
    return target.starts_with("codebase_snapshot_state::");
  }
  bool span_wanted(base::log::Level, std::string_view, std::string_view) const override { return false; }
  void on_event(const base::log::EventView& event, base::log::SpanStack) override {
    Event e{event.level, std::string(event.target), std::string(event.message), {}};
    for (const auto& f : event.fields) e.fields[std::string(f.name)] = base::log::render_value(f.value);
    std::lock_guard guard(mutex_);
    events_.push_back(std::move(e));
  }
  void on_span_new(const base::log::SpanData&, base::log::SpanStack) override {}
  void on_span_close(const base::log::SpanData&, base::log::SpanStack, std::chrono::nanoseconds,
                     std::chrono::nanoseconds) override {}

  std::vector<Event> events() const {
    std::lock_guard guard(mutex_);
    return events_;
  }
  // Events with this message.
  std::vector<Event> find(std::string_view message) const {
    std::vector<Event> out;
    for (auto& e : events()) {
      if (e.message == message) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// Installs a capture as this thread's dispatcher for the guard's life.
struct CapturedLog {
  std::shared_ptr<LogCapture> capture = std::make_shared<LogCapture>();
  base::log::DefaultGuard guard{capture};
};

inline codebase_snapshot_state::CodebaseUuid uuid(std::uint8_t fill) {
  codebase_snapshot_state::CodebaseUuid out;
  out.fill(fill);
  return out;
}

inline codebase_snapshot_state::Oid oid(std::uint8_t fill) {
  codebase_snapshot_state::Oid out;
  out.bytes.fill(fill);
  return out;
}

// A blob literal for the sqlite3 program: X'0101...'.
inline std::string blob(std::uint8_t fill, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out = "X'";
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[fill >> 4];
    out += digits[fill & 15];
  }
  return out + "'";
}

}  // namespace state_test
