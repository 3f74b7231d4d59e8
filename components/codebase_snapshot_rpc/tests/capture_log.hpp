// Records the log events of the calling thread while alive.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_dispatch.hpp"

namespace testlog {

struct Event {
  base::log::Level level;
  std::string target;
  std::string message;
  std::vector<base::log::OwnedField> fields;
};

class Capture final : public base::log::Dispatcher {
 public:
  std::uint8_t max_level() const override { return static_cast<std::uint8_t>(base::log::Level::Trace); }
  bool enabled(base::log::Level, std::string_view, base::log::SpanStack) const override { return true; }
  bool span_wanted(base::log::Level, std::string_view, std::string_view) const override { return false; }
  void on_event(const base::log::EventView& e, base::log::SpanStack) override {
    Event ev{e.level, std::string(e.target), std::string(e.message), {}};
    for (const auto& f : e.fields) ev.fields.push_back({std::string(f.name), base::log::render_value(f.value)});
    std::lock_guard lock(m_);
    events_.push_back(std::move(ev));
  }
  void on_span_new(const base::log::SpanData&, base::log::SpanStack) override {}
  void on_span_close(const base::log::SpanData&, base::log::SpanStack, std::chrono::nanoseconds,
                     std::chrono::nanoseconds) override {}
  std::vector<Event> events() const {
    std::lock_guard lock(m_);
    return events_;
  }

 private:
  mutable std::mutex m_;
  std::vector<Event> events_;
};

// Installs a capture as this thread's default.
struct Scope {
  std::shared_ptr<Capture> capture = std::make_shared<Capture>();
  base::log::DefaultGuard guard{capture};
};

}  // namespace testlog
