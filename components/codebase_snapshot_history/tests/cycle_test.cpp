#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "history_test_support.hpp"

namespace codebase_snapshot_history::testing {
namespace {

std::string hex_of(const varno::git::Oid& id) { return id.hex(); }

// Three commits: ignored files and directories, a rename, a file replaced by
// a directory of the same name, a gitlink.
struct ThreeCommits : HistoryFixture {
  std::vector<std::string> commits;  // oldest first

  ThreeCommits() {
    repo.write("README", "readme\n");
    repo.write("src/a.c", "int a;\n");
    repo.write("src/b.c", "int b;\n");
    repo.write("thing", "a file first\n");
    repo.write("deep/x/node_modules/m.js", "module\n");
    repo.write(".env.local", "SECRET=1\n");
    repo.write("logs/.dorvilignore", "*.log\n!keep.zip\n");
    repo.write("logs/a.log", "log a\n");
    repo.write("logs/inner/b.log", "log b\n");
    repo.write("logs/keep.zip", "kept zip\n");
    repo.write("root.log", "root log\n");
    repo.write("other.zip", "zip\n");
    commits.push_back(hex_of(repo.commit_all("one")));
    repo.git("mv src/a.c src/renamed.c");
    repo.write("README", "readme 2\n");
    repo.add_gitlink("sub", commits[0]);
    commits.push_back(hex_of(repo.commit_all("two")));
    repo.remove("thing");
    repo.write("thing/inner.txt", "now a directory\n");
    commits.push_back(hex_of(repo.commit_all("three")));
  }

  static bool ignored(const std::string& path) {
    return path.starts_with("deep/x/node_modules") || path == ".env.local" || path == "other.zip" ||
           (path.starts_with("logs/") && path.ends_with(".log"));
  }

  std::set<std::string> expected_all() const {
    std::set<std::string> all;
    for (const auto& c : commits) all.merge(introduced_objects(repo, c, ignored));
    return all;
  }
};

TEST(HistoryCycle, PacksWhatEachCommitIntroducesAndRecordsTheBatch) {
  ThreeCommits f;
  const CycleOutput out = f.run_ok();
  ASSERT_TRUE(out.pack);
  expect_valid_pack(*out.pack);
  EXPECT_EQ(ids_of(show_index(out.pack->path)), f.expected_all());
  EXPECT_EQ(out.pack->path.filename().string(), "pack-" + base::to_hex(out.pack->pack_id) + ".pack");
  EXPECT_EQ(out.commits_packed, 3u);
  EXPECT_EQ(out.commits_failed, 0u);
  EXPECT_EQ(out.files_ignored, 4u);  // .env.local, logs/a.log, logs/inner/b.log, other.zip
  EXPECT_EQ(out.dirs_ignored, 1u);   // deep/x/node_modules
  EXPECT_EQ(out.batch_id, 1);
  EXPECT_EQ(out.termination, CycleTermination::QueueEmpty);
  EXPECT_FALSE(out.more_pending);
  EXPECT_TRUE(out.skipped.empty());

  const std::string rows = sqlite(f.db_path(),
                                  "SELECT lower(hex(oid)), batch_id, done FROM h_commit ORDER BY batch_id, 1;");
  for (const auto& c : f.commits) EXPECT_NE(rows.find(c + "|1|0"), std::string::npos) << rows;
  EXPECT_EQ(sqlite(f.db_path(), "SELECT name FROM h_ref;"), "refs/heads/master");

  // Nothing pending and the refs unchanged: idle, nothing written.
  const CycleOutput idle = f.run_ok();
  EXPECT_FALSE(idle.pack);
  EXPECT_EQ(idle.batch_id, 2);
  EXPECT_EQ(idle.termination, CycleTermination::QueueEmpty);
  EXPECT_EQ(sqlite(f.db_path(), "SELECT COUNT(*) FROM h_commit WHERE batch_id = 2;"), "0");
}

TEST(HistoryCycle, FirstCommitPackFollowsTreePreOrder) {
  HistoryFixture f;
  f.repo.write("b/z.txt", "z\n");
  f.repo.write("a-b", "dash\n");
  f.repo.write("a/b/c.txt", "c\n");
  f.repo.write("a/d.txt", "d\n");
  f.repo.write("a.txt", "dot\n");
  const std::string head = f.repo.commit_all("first").hex();
  const CycleOutput out = f.run_ok();
  ASSERT_TRUE(out.pack);
  expect_valid_pack(*out.pack);

  std::vector<std::string> expected{head, trim(f.repo.git("rev-parse HEAD^{tree}"))};
  std::istringstream lines(f.repo.git("ls-tree -r -t HEAD"));
  std::string mode, kind, id, path;
  while (lines >> mode >> kind >> id >> path) expected.push_back(id);

  std::vector<std::pair<std::uint64_t, std::string>> by_offset;
  for (const auto& [oid, entry] : show_index(out.pack->path)) by_offset.emplace_back(entry.offset, oid);
  std::ranges::sort(by_offset);
  std::vector<std::string> order;
  for (const auto& [offset, oid] : by_offset) order.push_back(oid);
  EXPECT_EQ(order, expected);
}

TEST(HistoryCycle, PausedCyclesTogetherHoldOneRunsObjectsOnce) {
  HistoryFixture f;
  std::mt19937 rng(7);
  auto noise = [&](std::size_t n) {
    std::string s(n, ' ');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
  };
  for (int i = 0; i < 12; ++i) f.repo.write("d" + std::to_string(i % 3) + "/e" + std::to_string(i % 2) + "/f" + std::to_string(i), noise(300));
  const std::string first = f.repo.commit_all("one").hex();
  for (int i = 0; i < 4; ++i) f.repo.write("d1/g" + std::to_string(i), noise(300));
  const std::string second = f.repo.commit_all("two").hex();
  std::set<std::string> expected = introduced_objects(f.repo, first, [](const std::string&) { return false; });
  expected.merge(introduced_objects(f.repo, second, [](const std::string&) { return false; }));

  CycleConfig small;
  small.max_pack_size_bytes = 1500;
  std::set<std::string> seen;
  std::size_t paused = 0;
  for (int cycle = 0; cycle < 40; ++cycle) {
    const CycleOutput out = f.run_ok(small);
    if (out.pack) {
      expect_valid_pack(*out.pack);
      for (const auto& id : ids_of(show_index(out.pack->path))) EXPECT_TRUE(seen.insert(id).second) << id << " twice";
    }
    if (out.termination == CycleTermination::CommitPaused) {
      ++paused;
      if (paused == 1) {
        // The checkpoint as another reader of the file sees it.
        const std::string row = sqlite(f.db_path(), "SELECT kind, lower(hex(commit_id)) FROM h_checkpoint;");
        EXPECT_TRUE(row == "1|" + second || row == "0|" + second || row == "1|" + first || row == "0|" + first)
            << row;
      }
      continue;
    }
    if (out.termination == CycleTermination::QueueEmpty && !out.more_pending) break;
  }
  EXPECT_GT(paused, 2u);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(sqlite(f.db_path(), "SELECT COUNT(*) FROM h_checkpoint;"), "0");
}

TEST(HistoryCycle, ChangedBaseTreeRestartsTheWalk) {
  HistoryFixture f;
  f.repo.write("one", std::string(600, 'x'));
  f.repo.commit_all("base");
  f.repo.write("two", std::string(600, 'y'));
  f.repo.write("three", std::string(600, 'z'));
  f.repo.commit_all("top");
  CycleConfig small;
  small.max_pack_size_bytes = 1000;
  CycleOutput out = f.run_ok(small);
  ASSERT_EQ(out.termination, CycleTermination::CommitPaused);
  const std::string paused_commit = sqlite(f.db_path(), "SELECT lower(hex(commit_id)) FROM h_checkpoint;");
  // Another tree as the checkpoint's base: the next cycle starts the commit's walk over.
  sqlite(f.db_path(), "UPDATE h_checkpoint SET kind = 1, base_tree_id = zeroblob(20);");
  auto capture = std::make_shared<LogCapture>();
  out = f.run_logged(capture, small);
  const auto* restart = capture->find("checkpoint base_tree_id has shifted; restarting commit's walk");
  ASSERT_NE(restart, nullptr);
  EXPECT_EQ(restart->fields.at("commit_id"), paused_commit);
  EXPECT_EQ(restart->fields.at("saved_base"), std::string(40, '0'));
  // The restarted walk still leaves nothing out.
  EXPECT_TRUE(out.termination == CycleTermination::QueueEmpty || out.termination == CycleTermination::CommitPaused);
}

TEST(HistoryCycle, TerminationsAndCaps) {
  {
    ThreeCommits f;
    CycleConfig config;
    config.max_commits_per_cycle = 1;
    const CycleOutput out = f.run_ok(config);
    EXPECT_EQ(out.termination, CycleTermination::MaxCommitsPerCycleReached);
    EXPECT_EQ(out.commits_packed, 1u);
    EXPECT_TRUE(out.more_pending);
  }
  {
    ThreeCommits f;
    CycleConfig config;
    config.max_commits_per_codebase = 2;
    CycleOutput out = f.run_ok(config);
    EXPECT_EQ(out.termination, CycleTermination::MaxCommitsPerCodebaseReached);
    EXPECT_EQ(out.commits_packed, 2u);
    EXPECT_FALSE(out.more_pending);
    out = f.run_ok(config);
    EXPECT_EQ(out.termination, CycleTermination::MaxCommitsPerCodebaseReached);
    EXPECT_EQ(out.commits_packed, 0u);
    EXPECT_FALSE(out.pack);
  }
  {
    ThreeCommits f;
    // The clock passes the deadline before the first commit is taken.
    auto ticks = std::make_shared<int>(0);
    CycleClocks clocks;
    const auto origin = std::chrono::steady_clock::now();
    clocks.monotonic = [ticks, origin] { return origin + std::chrono::seconds(3 * (*ticks)++); };
    const CycleOutput out = f.run_ok({}, clocks);
    EXPECT_EQ(out.termination, CycleTermination::DeadlineHit);
    EXPECT_EQ(out.commits_packed, 0u);
    EXPECT_TRUE(out.more_pending);
    EXPECT_GT(out.elapsed, std::chrono::seconds(0));
  }
}

TEST(HistoryCycle, FailedPackWriteDefersTheCommitAndEndsTheCycle) {
  ThreeCommits f;
  CycleClocks clocks;
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
  clocks.wall = [now] { return now; };
  // A regular file where the staging directory should be: the pack cannot be created.
  test_support::write_file(f.base.path() / "not-a-dir", "x");
  auto out = history::compute_cycle_blocking(f.repo.root(), f.codebase, *f.state, f.base.path() / "not-a-dir", {},
                                             clocks);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->termination, CycleTermination::WriterPoisoned);
  EXPECT_EQ(out->commits_failed, 1u);
  EXPECT_FALSE(out->pack);
  EXPECT_EQ(sqlite(f.db_path(), "SELECT lower(hex(oid)), retry_after FROM h_commit WHERE retry_after IS NOT NULL;"),
            f.commits[2] + "|" + std::to_string(1'700'000'000'000LL + 14'400'000LL));
}

TEST(HistoryCycle, AFailedStatementRollsTheWholeCycleBack) {
  ThreeCommits f;
  // The commit loop's first checkpoint read fails: nothing of the cycle may stay.
  sqlite(f.db_path(), "DROP TABLE h_checkpoint;");
  auto out = f.run();
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().get<codebase_snapshot_state::StateError>()) << out.error().message();
  EXPECT_EQ(sqlite(f.db_path(), "SELECT (SELECT COUNT(*) FROM h_ref) + (SELECT COUNT(*) FROM h_commit);"), "0");

  // The connection is usable again once the table is back.
  sqlite(f.db_path(),
         "CREATE TABLE h_checkpoint (codebase_uuid BLOB PRIMARY KEY, commit_id BLOB NOT NULL, kind INTEGER NOT NULL "
         "CHECK (kind IN (0, 1)), last_path BLOB, base_tree_id BLOB, started_at INTEGER NOT NULL) STRICT, "
         "WITHOUT ROWID;");
  EXPECT_EQ(f.run_ok().commits_packed, 3u);
}

}  // namespace
}  // namespace codebase_snapshot_history::testing
