// Batch finalisation on a real state.db, read back with the sqlite3 program.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "codebase_snapshot_state/state_db.hpp"
#include "history_session/finalize.hpp"
#include "test_support/scratch.hpp"

namespace history_session {
namespace {

namespace state_db = codebase_snapshot_state::state_db;
using test_support::sh;
using test_support::shell_quote;

const codebase_snapshot_state::CodebaseUuid kCodebase{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
const std::string kCodebaseHex = "01010101010101010101010101010101";
const std::string kOtherHex = "02020202020202020202020202020202";

struct Batch {
  test_support::ScratchDir dir{"history-finalize"};
  codebase_snapshot_state::StateConnectionRef state = state_db::connect(dir.path()).value();

  // Three commits of batch 7 for each codebase, and each codebase's checkpoint.
  Batch() {
    std::string sql;
    for (const auto& cb : {kCodebaseHex, kOtherHex}) {
      for (int i = 1; i <= 3; ++i)
        sql += "INSERT INTO h_commit (codebase_uuid, oid, batch_id) VALUES (X'" + cb + "', X'" + cb.substr(0, 38) +
               "0" + std::to_string(i) + "', 7);";
      sql += "INSERT INTO h_checkpoint (codebase_uuid, commit_id, kind, started_at) VALUES (X'" + cb + "', X'00', 0, 1);";
    }
    EXPECT_TRUE(state->lock()->execute_batch(sql));
  }
  std::string query(const std::string& sql) const {
    std::string out = sh(test_support::sqlite_peer_command(state_db::database_path(dir.path()).string()) + " " +
                         shell_quote(sql));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string rows(const std::string& cb) const {
    return query("SELECT group_concat(done || ':' || ifnull(batch_id, '-'), ',') FROM h_commit WHERE codebase_uuid = X'" +
                 cb + "'");
  }
  std::string checkpoints() const { return query("SELECT count(*) FROM h_checkpoint"); }
};

TEST(FinalizeHistoryBatch, DoneOrReleasedForOneCodebaseOnly) {
  {
    Batch b;
    ASSERT_TRUE(finalize_history_batch(*b.state, kCodebase, 7, false));
    EXPECT_EQ(b.rows(kCodebaseHex), "1:-,1:-,1:-");
    EXPECT_EQ(b.rows(kOtherHex), "0:7,0:7,0:7");
    EXPECT_EQ(b.checkpoints(), "2");
  }
  {
    Batch b;
    ASSERT_TRUE(finalize_history_batch(*b.state, kCodebase, 7, true));
    EXPECT_EQ(b.rows(kCodebaseHex), "0:-,0:-,0:-");
    EXPECT_EQ(b.rows(kOtherHex), "0:7,0:7,0:7");
    EXPECT_EQ(b.query("SELECT hex(codebase_uuid) FROM h_checkpoint"), kOtherHex);
  }
  {
    Batch b;  // a batch without rows is no error
    ASSERT_TRUE(finalize_history_batch(*b.state, kCodebase, 99, true));
    EXPECT_EQ(b.rows(kCodebaseHex), "0:7,0:7,0:7");
  }
}

TEST(FinalizeHistoryBatch, NewerSchemaChangesNothingAndLeavesNoTransaction) {
  Batch b;
  ASSERT_TRUE(b.state->lock()->execute_batch("PRAGMA user_version = 2"));
  auto settled = finalize_history_batch(*b.state, kCodebase, 7, false);
  ASSERT_FALSE(settled);
  EXPECT_EQ(settled.error().message(), "schema version 2 exceeds supported version 1");
  EXPECT_FALSE(b.state->lock()->in_transaction());
  EXPECT_EQ(b.rows(kCodebaseHex), "0:7,0:7,0:7");
}

// The pages a cycle read are not kept by the connection once its batch is
// settled, whichever way: they would pile up over the cycles of a large
// history.
TEST(FinalizeHistoryBatch, GivesBackTheConnectionsCachedPages) {
  for (const bool release : {false, true}) {
    Batch b;
    auto cache_used = [&] {
      int used = 0, highest = 0;
      EXPECT_EQ(sqlite3_db_status(b.state->lock()->handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0),
                SQLITE_OK);
      return used;
    };
    ASSERT_TRUE(b.state->lock()->execute_batch(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO h_commit (codebase_uuid, oid, batch_id) SELECT X'" + kCodebaseHex +
        "', randomblob(20), 7 FROM n"));
    const int filled = cache_used();
    ASSERT_GT(filled, 256 << 10) << "the rows fill the cache";
    ASSERT_TRUE(finalize_history_batch(*b.state, kCodebase, 7, release));
    EXPECT_LT(cache_used(), filled / 8);
  }
}

}  // namespace
}  // namespace history_session
