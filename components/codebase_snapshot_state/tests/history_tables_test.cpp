#include <gtest/gtest.h>

#include "codebase_snapshot_state/history_tables.hpp"
#include "codebase_snapshot_state/state_db.hpp"
#include "history_sql.hpp"
#include "state_test_support.hpp"

using namespace codebase_snapshot_state;
using namespace state_test;
using std::chrono::milliseconds;
using std::chrono::system_clock;

namespace {

class HistoryTables : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = state_db::connect(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    shared_ = *opened;
    guard_.emplace(shared_->lock());
  }

  Connection& conn() { return **guard_; }
  fs::path db() const { return dir_.path() / "state" / "state.db"; }

  // Runs SQL on this test's own connection; its first column of each row.
  std::string rows(const std::string& sql) {
    auto statement = conn().prepare(sql);
    EXPECT_TRUE(statement) << statement.error().message();
    std::string out;
    while (statement && statement->step().value_or(false)) {
      if (!out.empty()) out += ",";
      auto value = statement->integer(0);
      out += value ? std::to_string(*value) : "null";
    }
    return out;
  }

  ScratchDir dir_;
  StateConnectionRef shared_;
  std::optional<StateConnection::Guard> guard_;
  const CodebaseUuid codebase_ = uuid(0xc0);
};

system_clock::time_point at_millis(std::int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

}  // namespace

TEST_F(HistoryTables, ClearUpsertRecordsRefsAndTips) {
  ASSERT_TRUE(h_commit::discover(conn(), codebase_, oid(1)));
  ASSERT_TRUE(h_commit::discover(conn(), codebase_, oid(2)));
  ASSERT_TRUE(h_commit::assign_to_batch(conn(), codebase_, oid(2), 7));
  ASSERT_TRUE(conn().execute_batch("UPDATE h_commit SET is_tip = 1 WHERE id = 1"));

  // Two refs on one commit, one ref on a commit already in a batch; a
  // second codebase is left alone.
  std::vector<HistoryRef> refs{{"refs/heads/main", oid(3)}, {"HEAD", oid(3)}, {"refs/heads/old", oid(2)}};
  ASSERT_TRUE(h_commit::discover(conn(), uuid(0xd0), oid(9)));
  ASSERT_TRUE(conn().execute_batch("UPDATE h_commit SET is_tip = 1 WHERE oid = " + blob(9, 20)));
  ASSERT_TRUE(h_ref::clear_upsert(conn(), codebase_, refs));
  EXPECT_EQ(rows("SELECT count(*) FROM h_ref WHERE codebase_uuid = " + blob(0xc0, 16)), "3");
  // Row ids 1, 2 and the new 4 (3 is the other codebase's): the commit in a
  // batch keeps its batch and only becomes a tip.
  EXPECT_EQ(rows("SELECT is_tip FROM h_commit ORDER BY id"), "0,1,1,1");
  EXPECT_EQ(rows("SELECT batch_id FROM h_commit ORDER BY id"), "null,7,null,null");
  EXPECT_EQ(rows("SELECT count(*) FROM h_commit WHERE oid = " + blob(3, 20)), "1");
  EXPECT_EQ(h_ref::matches(conn(), codebase_, refs).value(), true);

  ASSERT_TRUE(h_ref::clear_upsert(conn(), codebase_, {}));
  EXPECT_EQ(rows("SELECT count(*) FROM h_ref WHERE codebase_uuid = " + blob(0xc0, 16)), "0");
  EXPECT_EQ(rows("SELECT is_tip FROM h_commit ORDER BY id"), "0,0,1,0");
}

TEST_F(HistoryTables, MatchesComparesNamesAndTargetsInAnyOrder) {
  std::vector<HistoryRef> stored{{"refs/heads/a", oid(1)}, {"refs/heads/b", oid(2)}};
  EXPECT_EQ(h_ref::matches(conn(), codebase_, {}).value(), true);
  ASSERT_TRUE(h_ref::clear_upsert(conn(), codebase_, stored));
  struct Case {
    std::vector<HistoryRef> given;
    bool matches;
  };
  for (const Case& c : {Case{{{"refs/heads/b", oid(2)}, {"refs/heads/a", oid(1)}}, true},
                        Case{{{"refs/heads/a", oid(1)}}, false},
                        Case{{{"refs/heads/a", oid(1)}, {"refs/heads/b", oid(3)}}, false},
                        Case{{{"refs/heads/a", oid(1)}, {std::string("refs/heads/b\0", 13), oid(2)}}, false},
                        Case{{}, false}}) {
    EXPECT_EQ(h_ref::matches(conn(), codebase_, c.given).value(), c.matches) << c.given.size();
  }
  EXPECT_EQ(h_ref::matches(conn(), uuid(0xd0), {}).value(), true);

  ASSERT_TRUE(conn().execute_batch("UPDATE h_ref SET target_oid = " + blob(1, 19) +
                                   " WHERE name = CAST('refs/heads/a' AS BLOB)"));
  auto broken = h_ref::matches(conn(), codebase_, stored);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "invalid row in h_ref: invalid OID blob (19 bytes): Cannot instantiate git hash from a digest of length 19");
}

TEST_F(HistoryTables, NextPendingTakesTipsThenNewestAndHonoursRetryTimes) {
  for (std::uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(h_commit::discover(conn(), codebase_, oid(i)));
  ASSERT_TRUE(conn().execute_batch("UPDATE h_commit SET is_tip = 1 WHERE id IN (2, 3)"));
  auto next = [&](std::int64_t now_ms) { return h_commit::next_pending(conn(), codebase_, at_millis(now_ms)).value(); };

  EXPECT_EQ(next(1000), oid(3));  // the newest tip
  ASSERT_TRUE(h_commit::set_retry_after(conn(), codebase_, oid(3), 1000));
  EXPECT_EQ(next(1000), oid(2));  // retry time equal to now: still waiting
  EXPECT_EQ(next(1001), oid(3));
  ASSERT_TRUE(h_commit::assign_to_batch(conn(), codebase_, oid(3), 1));
  ASSERT_TRUE(h_commit::assign_to_batch(conn(), codebase_, oid(2), 1));
  EXPECT_EQ(next(1000), oid(5));  // no tips left: the newest commit
  ASSERT_TRUE(conn().execute_batch("UPDATE h_commit SET done = 1 WHERE id = 5"));
  EXPECT_EQ(next(1000), oid(4));
  EXPECT_EQ(h_commit::next_pending(conn(), uuid(0xd0), at_millis(1000)).value(), std::nullopt);
  EXPECT_EQ(h_commit::handled_count(conn(), codebase_).value(), 3u);

  // Releasing the batch makes its commits pending again, no longer tips.
  ASSERT_TRUE(h_commit::clear_batch(conn(), codebase_, 1));
  EXPECT_EQ(rows("SELECT count(*) FROM h_commit WHERE batch_id IS NOT NULL OR is_tip = 1"), "0");
  EXPECT_EQ(next(2000), oid(4));
  EXPECT_EQ(h_commit::handled_count(conn(), codebase_).value(), 1u);

  ASSERT_TRUE(conn().execute_batch("UPDATE h_commit SET oid = " + blob(4, 21) + " WHERE id = 4"));
  auto broken = h_commit::next_pending(conn(), codebase_, at_millis(2000));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "invalid row in h_commit: invalid OID blob (21 bytes): Cannot instantiate git hash from a digest of length 21");
}

TEST_F(HistoryTables, IsHandledMeansDoneOrInABatch) {
  ASSERT_TRUE(h_commit::discover(conn(), codebase_, oid(1)));
  ASSERT_TRUE(h_commit::discover(conn(), codebase_, oid(2)));
  ASSERT_TRUE(h_commit::discover(conn(), codebase_, oid(3)));
  ASSERT_TRUE(h_commit::discover(conn(), codebase_, oid(3)));  // already there: untouched
  ASSERT_TRUE(conn().execute_batch("UPDATE h_commit SET done = 1 WHERE id = 1"));
  ASSERT_TRUE(h_commit::assign_to_batch(conn(), codebase_, oid(2), 4));
  ASSERT_TRUE(h_commit::set_retry_after(conn(), codebase_, oid(3), 99));
  EXPECT_EQ(h_commit::is_handled(conn(), codebase_, oid(1)).value(), true);
  EXPECT_EQ(h_commit::is_handled(conn(), codebase_, oid(2)).value(), true);
  EXPECT_EQ(h_commit::is_handled(conn(), codebase_, oid(3)).value(), false);
  EXPECT_EQ(h_commit::is_handled(conn(), codebase_, oid(4)).value(), false);
  EXPECT_EQ(rows("SELECT count(*) FROM h_commit"), "3");
}

TEST_F(HistoryTables, CheckpointLifecycle) {
  EXPECT_EQ(h_checkpoint::load(conn(), codebase_).value(), std::nullopt);
  // Advancing without a checkpoint changes nothing.
  ASSERT_TRUE(h_checkpoint::advance(conn(), codebase_, oid(1), WriteCommitObject{}));
  EXPECT_EQ(rows("SELECT count(*) FROM h_checkpoint"), "0");

  ASSERT_TRUE(h_checkpoint::start(conn(), codebase_, oid(1), WriteCommitObject{}, at_millis(1234)));
  EXPECT_EQ(h_checkpoint::load(conn(), codebase_).value(), (Checkpoint{oid(1), WriteCommitObject{}, 1234}));

  TreeDiffWalk walk{std::string("src/\xff\0a", 7), oid(7)};
  ASSERT_TRUE(h_checkpoint::advance(conn(), codebase_, oid(2), walk));
  EXPECT_EQ(h_checkpoint::load(conn(), codebase_).value(), (Checkpoint{oid(2), walk, 1234}));
  ASSERT_TRUE(h_checkpoint::advance(conn(), codebase_, oid(2), TreeDiffWalk{}));
  EXPECT_EQ(h_checkpoint::load(conn(), codebase_).value(), (Checkpoint{oid(2), TreeDiffWalk{}, 1234}));

  // Starting again replaces the row; a clock before 1970 stores 0.
  ASSERT_TRUE(h_checkpoint::start(conn(), codebase_, oid(3), walk, at_millis(-5)));
  EXPECT_EQ(h_checkpoint::load(conn(), codebase_).value(), (Checkpoint{oid(3), walk, 0}));
  EXPECT_EQ(h_checkpoint::load(conn(), uuid(0xd0)).value(), std::nullopt);
  ASSERT_TRUE(h_checkpoint::clear(conn(), codebase_));
  EXPECT_EQ(h_checkpoint::load(conn(), codebase_).value(), std::nullopt);
}

TEST_F(HistoryTables, InvalidCheckpointRowsAreReported) {
  struct Case {
    std::string values;  // commit_id, kind, last_path, base_tree_id
    std::string reason;
  };
  const std::string oid19 = "invalid OID blob (19 bytes): Cannot instantiate git hash from a digest of length 19";
  for (const Case& c : {
           Case{blob(1, 20) + ", 2, NULL, NULL", "unknown kind value 2"},
           Case{blob(1, 19) + ", -1, NULL, NULL", "unknown kind value -1"},
           Case{blob(1, 20) + ", 0, X'61', " + blob(2, 20), "WriteCommitObject checkpoint with non-NULL base_tree_id"},
           Case{blob(1, 20) + ", 0, X'61', NULL", "WriteCommitObject checkpoint with non-NULL last_path"},
           Case{blob(1, 20) + ", 1, NULL, " + blob(2, 19), oid19},
           Case{blob(1, 19) + ", 1, NULL, NULL", oid19},
           Case{blob(1, 19) + ", 0, NULL, NULL", oid19},
       }) {
    SCOPED_TRACE(c.values);
    ASSERT_TRUE(conn().execute_batch("PRAGMA ignore_check_constraints = 1; DELETE FROM h_checkpoint;"
                                     "INSERT INTO h_checkpoint VALUES (" + blob(0xc0, 16) + ", " + c.values +
                                     ", 7); PRAGMA ignore_check_constraints = 0;"));
    auto loaded = h_checkpoint::load(conn(), codebase_);
    ASSERT_FALSE(loaded);
    const auto* invalid = loaded.error().get<StateError::InvalidRow>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->table, "h_checkpoint");
    EXPECT_EQ(invalid->reason, c.reason);
    EXPECT_EQ(loaded.error().message(), "invalid row in h_checkpoint: " + c.reason);
  }
}

TEST_F(HistoryTables, StorageFailuresCarryTheStatementLabel) {
  ASSERT_TRUE(conn().execute_batch("DROP TABLE h_ref"));
  auto cleared = h_ref::clear_upsert(conn(), codebase_, {});
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message(), "prepare h_ref.clear: no such table: h_ref");
  const auto* op = cleared.error().cause<StorageOpError>();
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, "prepare h_ref.clear");
  EXPECT_EQ(cleared.error().debug(),
            "Storage(StorageOpError { op: \"prepare h_ref.clear\", source: SqliteError { code: 1, message: \"no "
            "such table: h_ref\" } })");

  // A constraint failure while running the statement: an "execute" label.
  ASSERT_TRUE(conn().execute_batch("CREATE TRIGGER no_batches BEFORE UPDATE OF batch_id ON h_commit "
                                   "BEGIN SELECT RAISE(ABORT, 'batches are closed'); END"));
  ASSERT_TRUE(h_commit::discover(conn(), codebase_, oid(1)));
  auto assigned = h_commit::assign_to_batch(conn(), codebase_, oid(1), 1);
  ASSERT_FALSE(assigned);
  EXPECT_EQ(assigned.error().message(), "execute h_commit.assign_to_batch: batches are closed");

  // A value of the wrong type while reading: a "query" label.
  ASSERT_TRUE(conn().execute_batch("CREATE TABLE h_checkpoint_loose AS SELECT * FROM h_checkpoint;"
                                   "DROP TABLE h_checkpoint;"
                                   "CREATE TABLE h_checkpoint (codebase_uuid, commit_id, kind, last_path, "
                                   "base_tree_id, started_at);"
                                   "INSERT INTO h_checkpoint VALUES (" + blob(0xc0, 16) + ", 'text', 0, NULL, NULL, 1)"));
  auto loaded = h_checkpoint::load(conn(), codebase_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "query h_checkpoint.load: invalid column type Text at index 0, name commit_id (expected Blob)");
}

// The queue statements are served by their partial indexes, as the sqlite3
// program plans them.
TEST_F(HistoryTables, QueueStatementsUseTheirIndexes) {
  guard_.reset();
  auto plan = [&](std::string_view sql) { return sqlite(db(), "EXPLAIN QUERY PLAN " + std::string(sql) + ";"); };
  EXPECT_NE(plan(history_sql::kCommitNextPending.text).find("USING INDEX idx_h_commit_pending"), std::string::npos)
      << plan(history_sql::kCommitNextPending.text);
  EXPECT_EQ(plan(history_sql::kCommitNextPending.text).find("TEMP B-TREE"), std::string::npos);
  EXPECT_NE(plan(history_sql::kCommitClearBatch.text).find("idx_h_commit_batch"), std::string::npos)
      << plan(history_sql::kCommitClearBatch.text);
}

TEST(EpochMillis, ConvertsWallClockTimes) {
  using namespace std::chrono;
  EXPECT_EQ(epoch_millis(system_clock::time_point(nanoseconds(1'999'999))), 1);
  EXPECT_EQ(epoch_millis(system_clock::time_point(seconds(1'700'000'000) + nanoseconds(123'456'789))),
            1'700'000'000'123);
  EXPECT_EQ(epoch_millis(system_clock::time_point(nanoseconds(-1))), 0);
}
