// Test helpers for the index manager: a recording message sink, a manager
// over a scripted git repository, and fast creation of long histories.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/event_sink.hpp"
#include "test_support/git_fixture.hpp"
#include "index_manager/inprocess_builder.hpp"
#include "index_manager/manager.hpp"

namespace varno::testing {

using git::testing::GitRepo;
using git::testing::sh;
using git::testing::shell_quote;

class RecordingSink final : public base::EventSink {
 public:
  struct Message {
    std::string level;
    std::string text;
  };
  void info(std::string message) override { add("info", std::move(message)); }
  void error(std::string message) override { add("error", std::move(message)); }
  void trace(std::string message) override { add("trace", std::move(message)); }
  void varnoctl_invocation(base::VarnoctlInvocationOutcome) override {}

  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Messages containing `needle`.
  std::size_t count(std::string_view needle) const {
    std::lock_guard lock(mutex_);
    return std::count_if(messages_.begin(), messages_.end(),
                         [&](const Message& m) { return m.text.find(needle) != std::string::npos; });
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }
  void clear() {
    std::lock_guard lock(mutex_);
    messages_.clear();
  }
  std::string dump() const {
    std::string out;
    for (const auto& m : messages()) out += m.level + ": " + m.text + "\n";
    return out;
  }

 private:
  void add(std::string level, std::string text) {
    std::lock_guard lock(mutex_);
    messages_.push_back({std::move(level), std::move(text)});
  }
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

// A manager over `root` with its own pool, job runner and recording sink.
struct ManagerHarness {
  std::shared_ptr<IndexWorkerPool> pool = std::make_shared<IndexWorkerPool>(4);
  std::shared_ptr<ThreadJobRunner> jobs = std::make_shared<ThreadJobRunner>(2);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<IndexManager> manager;

  explicit ManagerHarness(const std::filesystem::path& root, ManagerLimits limits = {},
                          ignore::FileFilter filter = ignore::FileFilter::NoFilter,
                          std::optional<std::vector<std::string>> excludes = std::nullopt) {
    ManagerConfig config;
    config.root = root;
    config.limits = limits;
    config.excludes = excludes;
    auto builder = std::make_shared<InProcessBuilder>(pool, filter, excludes);
    auto created = IndexManager::create(std::move(config), pool, jobs, builder, sink);
    if (!created) ADD_FAILURE() << "manager creation failed: " << created.error().message();
    else manager = *created;
  }
  ~ManagerHarness() {
    jobs->wait_idle();
    manager.reset();
  }
  std::filesystem::path cache() { return manager->cache_path().value(); }
};

// Appends `count` commits to the current branch, each rewriting "counter.txt",
// through one fast-import run (seconds for thousands of commits).
inline void append_commits(const GitRepo& repo, int count, const std::string& branch = "master") {
  const std::string parent = repo.git("rev-parse --verify -q refs/heads/" + branch, /*allow_failure=*/true);
  std::string script;
  for (int i = 0; i < count; ++i) {
    const std::string content = "counter value " + std::to_string(i) + "\n";
    script += "commit refs/heads/" + branch + "\n";
    script += "committer Test <test@example.invalid> " + std::to_string(1700000000 + i) + " +0000\n";
    script += "data 1\nc\n";
    if (i == 0 && !parent.empty()) script += "from " + parent.substr(0, 40) + "\n";
    script += "M 100644 inline counter.txt\ndata " + std::to_string(content.size()) + "\n" + content + "\n";
  }
  const auto file = repo.root() / ".git" / "fast-import-script";
  {
    std::ofstream out(file, std::ios::binary);
    out << script;
  }
  repo.git("fast-import --quiet --force < " + shell_quote(file.string()));
  std::filesystem::remove(file);
}

}  // namespace varno::testing
