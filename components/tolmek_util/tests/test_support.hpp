// Fixtures of the review-context tests: a runtime, temporary directories,
// git-made repositories and stub `git` programs on PATH.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/child_process.hpp"
#include "base/log_dispatch.hpp"
#include "base/runtime.hpp"
#include "test_support/scratch.hpp"

namespace tolmek_test {

namespace fs = std::filesystem;

// Node ignores SIGPIPE; so do the tests.
inline const bool kSigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

inline std::shared_ptr<base::rt::Runtime> runtime() {
  static auto rt = [] {
    base::rt::Runtime::Options o;
    o.worker_threads = 2;
    o.max_blocking_threads = 2;
    return base::rt::Runtime::build(o).value();
  }();
  return rt;
}

// Runs a task (a callable returning Task<T>) to its end.
template <typename F>
auto run(F make) {
  return runtime()->spawn(std::move(make)).wait().value();
}

using TempDir = test_support::ScratchDir;
using test_support::write_file;
using test_support::trimmed;

inline void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// Runs a shell script in `dir` with the real git and returns its standard
// output; a failing script fails the test.
inline std::string sh(const fs::path& dir, const std::string& script) {
  base::Command c{.program = "/bin/sh", .args = {"-c", "set -e\n" + script}, .cwd = dir};
  c.env_additions = {"PATH=/usr/bin:/bin", "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_DATE=2024-01-01T00:00:00Z",
                     "GIT_COMMITTER_DATE=2024-01-01T00:00:00Z"};
  auto r = base::run_blocking(c);
  EXPECT_TRUE(r && r->status.success()) << script << "\n" << (r ? r->err : r.error().message());
  return r ? r->out : std::string();
}

// git's answer for `linguist-generated` of `path`: from the working tree, or
// (with a revision) from an index read from that revision.
inline bool git_marks_generated(const fs::path& repo, const std::string& path, const std::string& revision = "") {
  const std::string quoted = "'" + path + "'";
  const std::string out =
      revision.empty()
          ? sh(repo, "git check-attr linguist-generated -- " + quoted)
          : sh(repo, "index=$(mktemp)\nGIT_INDEX_FILE=$index git read-tree " + revision +
                         "\nGIT_INDEX_FILE=$index git check-attr --cached linguist-generated -- " + quoted +
                         "\nrm -f \"$index\"");
  return out.ends_with(": linguist-generated: true\n");
}

// Sets an environment variable for the life of the guard; an unset one is
// unset again.
class EnvOverride {
 public:
  EnvOverride(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) saved_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvOverride() {
    if (saved_) ::setenv(name_, saved_->c_str(), 1);
    else ::unsetenv(name_);
  }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Puts `dir` in front of PATH for the life of the guard.
class PathFront {
 public:
  explicit PathFront(const fs::path& dir) : saved_(::getenv("PATH") ? ::getenv("PATH") : "") {
    ::setenv("PATH", (dir.string() + ":" + saved_).c_str(), 1);
  }
  ~PathFront() { ::setenv("PATH", saved_.c_str(), 1); }

 private:
  std::string saved_;
};

// Debug events of the process, for tests that look at what was logged.
class CapturedEvents : public base::log::Dispatcher {
 public:
  static CapturedEvents& install() {
    static auto* captured = [] {
      auto d = std::make_shared<CapturedEvents>();
      (void)base::log::set_global_default(d);
      return d.get();
    }();
    captured->clear();
    return *captured;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(m_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(m_);
    events_.clear();
  }

  std::uint8_t max_level() const override { return 4; }
  bool enabled(base::log::Level, std::string_view, base::log::SpanStack) const override { return true; }
  bool span_wanted(base::log::Level, std::string_view, std::string_view) const override { return false; }
  void on_event(const base::log::EventView& e, base::log::SpanStack) override {
    std::string text(e.message);
    for (const auto& f : e.fields) text += " " + std::string(f.name) + "=" + base::log::render_value(f.value);
    std::lock_guard lock(m_);
    events_.push_back(std::move(text));
  }
  void on_span_new(const base::log::SpanData&, base::log::SpanStack) override {}
  void on_span_close(const base::log::SpanData&, base::log::SpanStack, std::chrono::nanoseconds,
                     std::chrono::nanoseconds) override {}

 private:
  std::mutex m_;
  std::vector<std::string> events_;
};

}  // namespace tolmek_test
