// Scratch directories, shell commands and log capture for the store's tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_dispatch.hpp"

namespace snapvault::test {

namespace fs = std::filesystem;

class ScratchDir {
 public:
  ScratchDir() {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("snapvault-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct CommandResult {
  int status = -1;
  std::string out;
};

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

// Runs `command` with sh, capturing standard output (standard error too when
// `merge_stderr`).
inline CommandResult sh(const std::string& command, bool merge_stderr = false) {
  CommandResult r;
  FILE* pipe = popen((command + (merge_stderr ? " 2>&1" : "")).c_str(), "r");
  if (pipe == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) r.out.append(buf, n);
  const int status = pclose(pipe);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

inline std::vector<fs::path> list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Records the events of one target.
class CapturingDispatcher final : public base::log::Dispatcher {
 public:
  struct Event {
    base::log::Level level;
    std::string message;
    std::map<std::string, std::string> fields;
  };

  explicit CapturingDispatcher(std::string target) : target_(std::move(target)) {}

  std::vector<Event> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  std::uint8_t max_level() const override { return static_cast<std::uint8_t>(base::log::Level::Trace); }
  bool enabled(base::log::Level, std::string_view target, base::log::SpanStack) const override {
    return target == target_;
  }
  bool span_wanted(base::log::Level, std::string_view, std::string_view) const override { return false; }
  void on_event(const base::log::EventView& event, base::log::SpanStack) override {
    Event e{event.level, std::string(event.message), {}};
    for (const auto& f : event.fields) e.fields[std::string(f.name)] = base::log::render_value(f.value);
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }
  void on_span_new(const base::log::SpanData&, base::log::SpanStack) override {}
  void on_span_close(const base::log::SpanData&, base::log::SpanStack, std::chrono::nanoseconds,
                     std::chrono::nanoseconds) override {}

 private:
  std::string target_;
  std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace snapvault::test
