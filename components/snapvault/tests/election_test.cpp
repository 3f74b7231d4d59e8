#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "snapvault/engine/store_layout.hpp"
#include "worker_fixture.hpp"

namespace snapvault {
namespace {

using namespace std::chrono_literals;
using test::quote;
using test::sh;
using test::trim;
using test::write_file;
namespace fs = std::filesystem;

// Events of the start-up and baseline targets, from every thread.
class ElectionLog final : public base::log::Dispatcher {
 public:
  std::vector<std::string> messages() {
    std::lock_guard lock(m_);
    return messages_;
  }
  std::uint8_t max_level() const override { return 5; }
  bool enabled(base::log::Level, std::string_view target, base::log::SpanStack) const override {
    return target.starts_with("snapvault::engine::snapshotter") || target == "snapvault::storage::shared_root::baseline";
  }
  bool span_wanted(base::log::Level, std::string_view, std::string_view) const override { return false; }
  void on_event(const base::log::EventView& e, base::log::SpanStack) override {
    std::lock_guard lock(m_);
    messages_.emplace_back(e.message);
  }
  void on_span_new(const base::log::SpanData&, base::log::SpanStack) override {}
  void on_span_close(const base::log::SpanData&, base::log::SpanStack, std::chrono::nanoseconds,
                     std::chrono::nanoseconds) override {}

 private:
  std::mutex m_;
  std::vector<std::string> messages_;
};

int count_prefix(const std::vector<std::string>& messages, std::string_view prefix) {
  int n = 0;
  for (const auto& m : messages) n += m.starts_with(prefix);
  return n;
}

class ElectionFixture : public test::WorkerFixture {
 protected:
  void SetUp() override {
    test::WorkerFixture::SetUp();
    for (int i = 0; i < 40; ++i) write_file(root_ / ("dir" + std::to_string(i % 4)) / ("f" + std::to_string(i)), "x" + std::to_string(i));
    shared_ = base_ / "roots" / store_layout::root_dir_name(fs::canonical(root_));
  }

  // `git ls-files -s` of a copy of a secondary index.
  std::string listing(const fs::path& index) {
    const fs::path git_dir = dir_.path() / "inspect.git";
    sh("rm -rf " + quote(git_dir.string()) + " && git init -q --bare " + quote(git_dir.string()));
    fs::copy_file(index, git_dir / "index", fs::copy_options::overwrite_existing);
    return sh("git --git-dir=" + quote(git_dir.string()) + " ls-files -s").out;
  }

  void expect_same_entries(const std::vector<std::string>& uuids) {
    const std::string first = listing(base_ / "codebases" / uuids[0] / "secondary-index");
    EXPECT_NE(first.find("dir3/f39"), std::string::npos);
    for (const auto& uuid : uuids) EXPECT_EQ(listing(base_ / "codebases" / uuid / "secondary-index"), first) << uuid;
  }

  fs::path shared_;
};

TEST_F(ElectionFixture, TwoThreadsOneLeaderOneAdopter) {
  // An outside holder of init.lock holds both back.
  fs::create_directories(shared_);
  const fs::path ready = dir_.path() / "held", letting_go = dir_.path() / "letting-go";
  sh("(flock " + quote((shared_ / "init.lock").string()) + " -c 'touch " + quote(ready.string()) + "; sleep 1; touch " +
     quote(letting_go.string()) + "') >/dev/null 2>&1 &");
  while (!fs::exists(ready)) std::this_thread::sleep_for(5ms);

  auto log = std::make_shared<ElectionLog>();
  std::unique_ptr<test::RunningWorker> a, b;
  std::thread other([&] { b = start(config("cb-b"), {}, log); });
  a = start(config("cb-a"), {}, log);
  other.join();
  EXPECT_TRUE(fs::exists(letting_go));  // neither start-up got past the lock before its holder let go
  ASSERT_TRUE(a->startup->has_value() && b->startup->has_value());
  a->stop();
  b->stop();

  const auto messages = log->messages();
  EXPECT_EQ(count_prefix(messages, "Published shared baseline: "), 1);
  EXPECT_EQ(count_prefix(messages, "Adopted shared secondary index"), 1);
  EXPECT_TRUE(fs::exists(shared_ / "baseline.marker"));
  EXPECT_TRUE(fs::exists(shared_ / "secondary-index-baseline"));
  expect_same_entries({"cb-a", "cb-b"});
}

// The child side of the two-process election: runs one worker when asked.
TEST(ElectionChild, RunOneWorker) {
  const char* request = std::getenv("SNAPVAULT_ELECTION_CHILD");
  if (request == nullptr) GTEST_SKIP() << "run by TwoProcessesOneLeader";
  const std::string text(request);
  const auto bar1 = text.find('|'), bar2 = text.rfind('|');
  const SnapshotterConfig c = test::config_without_lanes(text.substr(0, bar1), text.substr(bar2 + 1));
  auto [tx, rx] = base::chan::unbounded<SnapshotterCommand>();
  auto [reply, started] = base::rt::oneshot<StartupOutcome>();
  { auto closed = std::move(tx); }
  run_snapshotter_worker({nullptr, std::move(rx), text.substr(bar1 + 1, bar2 - bar1 - 1), c, SnapshotOptions{},
                          std::move(reply)});
  auto outcome = test::receive(std::move(started));
  ASSERT_TRUE(outcome.has_value() && outcome->has_value());
}

TEST_F(ElectionFixture, TwoProcessesOneLeader) {
  std::string both;
  for (const char* uuid : {"p-1", "p-2"})
    both += "SNAPVAULT_ELECTION_CHILD=" + quote(base_.string() + "|" + root_.string() + "|" + uuid) + " " +
            quote(fs::read_symlink("/proc/self/exe").string()) +
            " --gtest_filter=ElectionChild.RunOneWorker >/dev/null 2>&1 & ";
  ASSERT_EQ(sh(both + "wait").status, 0);
  auto marker = shared_root::baseline::read_marker(shared_);
  ASSERT_TRUE(marker.has_value());
  const std::string entries = listing(base_ / "codebases/p-1/secondary-index");
  EXPECT_EQ(marker->index_entry_count, static_cast<std::uint64_t>(std::count(entries.begin(), entries.end(), '\n')));
  expect_same_entries({"p-1", "p-2"});
}

}  // namespace
}  // namespace snapvault
