#include "snapvault/storage/baseline.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "snapvault/file_lock.hpp"
#include "snapvault/io/atomic_file.hpp"
#include "test_support.hpp"

namespace snapvault {
namespace {

using test::ScratchDir;
using test::sh;
namespace fs = std::filesystem;
namespace baseline = shared_root::baseline;

constexpr const char* kTarget = "snapvault::storage::shared_root::baseline";

TEST(BaselineMarker, ParsingTable) {
  const std::string full = "root_key=r\nignore_config_hash=h\nindex_entry_count=42\npublished_at=100\nindex_written_at=99\n";
  const BaselineMarker expected{"r", "h", 42, 100, 99};
  struct Case {
    const char* name;
    std::string text;
    std::optional<BaselineMarker> marker;
  };
  const std::vector<Case> cases = {
      {"plain", full, expected},
      {"spaces and CR", "  root_key = r \r\n ignore_config_hash=h\r\n\r\nindex_entry_count=42\npublished_at=100\n"
                        "index_written_at=99\r\n",
       expected},
      {"unknown line", full + "extra=1\nno equals sign\n", expected},
      {"missing published_at", "root_key=r\nignore_config_hash=h\nindex_entry_count=42\nindex_written_at=99\n",
       std::nullopt},
      {"plus count", "root_key=r\nignore_config_hash=h\nindex_entry_count=+42\npublished_at=100\nindex_written_at=99\n",
       expected},
      {"negative count", "root_key=r\nignore_config_hash=h\nindex_entry_count=-1\npublished_at=100\nindex_written_at=99\n",
       std::nullopt},
      {"negative written", "root_key=r\nignore_config_hash=h\nindex_entry_count=42\npublished_at=100\nindex_written_at=-5\n",
       BaselineMarker{"r", "h", 42, 100, -5}},
      {"later root_key wins", "root_key=a\n" + full + "root_key=b=c\n", BaselineMarker{"b=c", "h", 42, 100, 99}},
      {"unparsable number", "root_key=r\nignore_config_hash=h\nindex_entry_count=4x\npublished_at=100\nindex_written_at=99\n",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BaselineMarker::parse(c.text), c.marker) << c.name;
  EXPECT_EQ(expected.to_text(), full);
}

TEST(BaselineMarker, NotUtf8IsAbsent) {
  ScratchDir scratch;
  test::write_file(scratch.path() / "baseline.marker",
                   "root_key=\xff\nignore_config_hash=h\nindex_entry_count=1\npublished_at=1\nindex_written_at=1\n");
  EXPECT_EQ(baseline::read_marker(scratch.path()), std::nullopt);
}

struct Shared {
  ScratchDir scratch;
  fs::path root = scratch.path() / "shared";
  fs::path index = scratch.path() / "codebase" / "secondary-index";
  Shared() {
    fs::create_directories(root);
    fs::create_directories(index.parent_path());
    test::write_file(index, "index bytes");
  }
  PublishedIndex ours(std::string hash, std::int64_t written) const { return {index, 42, std::move(hash), written}; }
};

TEST(Baseline, PublishWritesTheCopyAndTheFiveLines) {
  Shared s;
  ASSERT_TRUE(baseline::publish({"r", s.root}, s.ours("h", 99)));
  EXPECT_EQ(test::read_file(s.root / "secondary-index-baseline"), "index bytes");
  auto marker = baseline::read_marker(s.root);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->to_text(), "root_key=r\nignore_config_hash=h\nindex_entry_count=42\npublished_at=" +
                                   std::to_string(marker->published_at) + "\nindex_written_at=99\n");
  EXPECT_EQ(test::read_file(s.root / "baseline.marker"), marker->to_text());
  EXPECT_NEAR(static_cast<double>(marker->published_at), static_cast<double>(io::now_secs()), 5);
  // A failed copy leaves the marker as it was and no temporary file.
  PublishedIndex missing = s.ours("h2", 100);
  missing.path = s.scratch.path() / "nope";
  EXPECT_FALSE(baseline::publish({"r", s.root}, missing));
  EXPECT_EQ(baseline::read_marker(s.root)->ignore_config_hash, "h");
  EXPECT_EQ(test::list_dir(s.root), (std::vector<fs::path>{"baseline.marker", "secondary-index-baseline"}));
}

TEST(Baseline, AdoptRefusesAnotherHashAndAMissingCopy) {
  Shared s;
  auto capture = std::make_shared<test::CapturingDispatcher>(kTarget);
  base::log::DefaultGuard guard(capture);
  EXPECT_FALSE(baseline::adopt(s.root, "h"));  // nothing published: silent
  ASSERT_TRUE(baseline::publish({"r", s.root}, s.ours("h", 99)));
  auto adopted = baseline::adopt(s.root, "h");
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->path, s.root / "secondary-index-baseline");
  EXPECT_EQ(adopted->marker.index_written_at, 99);
  EXPECT_FALSE(baseline::adopt(s.root, "other"));
  fs::remove(s.root / "secondary-index-baseline");
  EXPECT_FALSE(baseline::adopt(s.root, "h"));
  const auto events = capture->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "Shared init config mismatch (ours=other, shared=h), skipping adoption");
  EXPECT_EQ(events[1].message, "baseline.marker exists but no secondary-index-baseline, skipping adoption");
}

TEST(Baseline, GuardedPublishesKeepNewerAndForeignBaselines) {
  Shared s;
  const SharedRoot root{"r", s.root};
  ASSERT_TRUE(publish_baseline(root, s.ours("h", 99)));
  // Equal age under the same configuration: neither publish replaces it.
  ASSERT_TRUE(publish_baseline({"other", s.root}, s.ours("h", 99)));
  ASSERT_TRUE(baseline::refresh_baseline({"other", s.root}, s.ours("h", 99)));
  EXPECT_EQ(baseline::read_marker(s.root)->root_key, "r");
  // A later index under the same configuration refreshes.
  ASSERT_TRUE(baseline::refresh_baseline({"newer", s.root}, s.ours("h", 100)));
  EXPECT_EQ(baseline::read_marker(s.root)->root_key, "newer");
  // Another configuration: never refreshed over, but the cold start publishes.
  ASSERT_TRUE(baseline::refresh_baseline({"foreign", s.root}, s.ours("h2", 500)));
  EXPECT_EQ(baseline::read_marker(s.root)->root_key, "newer");
  ASSERT_TRUE(publish_baseline({"foreign", s.root}, s.ours("h2", 1)));
  EXPECT_EQ(baseline::read_marker(s.root)->root_key, "foreign");
  // The marker without its copy: publish_baseline republishes, refresh follows the marker.
  fs::remove(s.root / "secondary-index-baseline");
  ASSERT_TRUE(baseline::refresh_baseline({"x", s.root}, s.ours("h2", 1)));
  EXPECT_FALSE(fs::exists(s.root / "secondary-index-baseline"));
  ASSERT_TRUE(publish_baseline({"y", s.root}, s.ours("h2", 1)));
  EXPECT_TRUE(fs::exists(s.root / "secondary-index-baseline"));
}

TEST(Baseline, RefreshIsSkippedWhileFlockHoldsTheLock) {
  Shared s;
  auto capture = std::make_shared<test::CapturingDispatcher>(kTarget);
  base::log::DefaultGuard guard(capture);
  FILE* holder = ::popen(("flock " + test::quote((s.root / "baseline.lock").string()) +
                          " sh -c 'echo held; sleep 1'").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[16] = {};
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(baseline::refresh_baseline({"r", s.root}, s.ours("h", 99)));
  const auto waited = std::chrono::steady_clock::now() - start;
  ::pclose(holder);
  EXPECT_GE(waited, std::chrono::milliseconds(100));
  EXPECT_LT(waited, std::chrono::milliseconds(900));
  EXPECT_FALSE(baseline::read_marker(s.root));
  ASSERT_FALSE(capture->events().empty());
  EXPECT_EQ(capture->events().back().message, "Skipping baseline refresh: baseline.lock busy");
}

TEST(Baseline, RefreshThresholds) {
  EXPECT_FALSE(baseline::refresh_wanted(511, 10'000));
  EXPECT_TRUE(baseline::refresh_wanted(512, 10'000));
  EXPECT_FALSE(baseline::refresh_wanted(999, 20'000));
  EXPECT_TRUE(baseline::refresh_wanted(1'000, 20'000));
}

// The cold-start election: the winner holds init.lock through its publish;
// the other process waits for it and then adopts.
TEST(Baseline, SecondProcessWaitsOnInitLockThenAdopts) {
  Shared s;
  const fs::path init = s.root / "init.lock";
  auto winner = FileLock::acquire(init);
  ASSERT_TRUE(winner);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // Be another process: the winner's descriptor copied by fork would
    // keep its lock alive here.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != ready[1]) ::close(fd);
    if (baseline::adopt(s.root, "h")) ::_exit(3);  // nothing published yet
    (void)!::write(ready[1], "w", 1);
    auto lock = FileLock::acquire(init);
    if (!lock) ::_exit(4);
    auto adopted = baseline::adopt(s.root, "h");
    ::_exit(adopted && adopted->marker.root_key == "winner" ? 0 : 5);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still waiting on init.lock
  ASSERT_TRUE(publish_baseline({"winner", s.root}, s.ours("h", 99)));
  { auto released = std::move(*winner); }
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace snapvault
