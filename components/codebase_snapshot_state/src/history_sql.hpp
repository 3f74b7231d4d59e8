// The statements on the history tables: names (for error labels) and exact
// texts. The texts are the statement cache's keys, so their layout matters.
#pragma once

#include <string_view>

namespace codebase_snapshot_state::history_sql {

// A statement of the history tables: its name for error labels and its exact
// text (the statement cache's key).
struct Sql {
  std::string_view name;
  std::string_view text;
};

constexpr Sql kRefClear{"h_ref.clear",
                        "DELETE FROM h_ref\n"
                        "                WHERE codebase_uuid = ?1"};
constexpr Sql kRefUpsert{"h_ref.upsert",
                         "INSERT INTO h_ref (codebase_uuid, name, target_oid)\n"
                         "                VALUES (?1, ?2, ?3)\n"
                         "                ON CONFLICT (codebase_uuid, name)\n"
                         "                    DO UPDATE SET target_oid = excluded.target_oid"};
constexpr Sql kRefList{"h_ref.list",
                       "SELECT name, target_oid\n"
                       "                FROM h_ref\n"
                       "                WHERE codebase_uuid = ?1"};
constexpr Sql kCommitClearAllTips{"h_commit.clear_all_tips",
                                  "UPDATE h_commit\n"
                                  "                SET is_tip = 0\n"
                                  "                WHERE codebase_uuid = ?1 AND is_tip = 1"};
constexpr Sql kCommitMarkAsTip{"h_commit.mark_as_tip",
                               "UPDATE h_commit\n"
                               "                SET is_tip = 1\n"
                               "                WHERE codebase_uuid = ?1 AND oid = ?2"};
constexpr Sql kCommitDiscover{"h_commit.discover",
                              "INSERT OR IGNORE INTO h_commit (codebase_uuid, oid)\n"
                              "                VALUES (?1, ?2)"};
constexpr Sql kCommitIsHandled{"h_commit.is_handled",
                               "SELECT done, batch_id\n"
                               "                FROM h_commit\n"
                               "                WHERE codebase_uuid = ?1 AND oid = ?2"};
constexpr Sql kCommitNextPending{"h_commit.next_pending",
                                 "SELECT oid\n"
                                 "                FROM h_commit\n"
                                 "                WHERE codebase_uuid = ?1\n"
                                 "                    AND done = 0\n"
                                 "                    AND batch_id IS NULL\n"
                                 "                    AND (retry_after IS NULL OR retry_after < ?2)\n"
                                 "                ORDER BY is_tip DESC, id DESC\n"
                                 "                LIMIT 1"};
constexpr Sql kCommitHandledCount{"h_commit.handled_count",
                                  "SELECT COUNT(*)\n"
                                  "                FROM h_commit\n"
                                  "                WHERE codebase_uuid = ?1\n"
                                  "                    AND (done = 1 OR batch_id IS NOT NULL)"};
constexpr Sql kCommitAssignToBatch{"h_commit.assign_to_batch",
                                   "UPDATE h_commit\n"
                                   "                SET batch_id = ?1, is_tip = 0\n"
                                   "                WHERE codebase_uuid = ?2 AND oid = ?3"};
constexpr Sql kCommitSetRetryAfter{"h_commit.set_retry_after",
                                   "UPDATE h_commit\n"
                                   "                SET retry_after = ?1\n"
                                   "                WHERE codebase_uuid = ?2 AND oid = ?3"};
constexpr Sql kCommitClearBatch{"h_commit.clear_batch",
                                "UPDATE h_commit\n"
                                "                SET batch_id = NULL\n"
                                "                WHERE codebase_uuid = ?1 AND batch_id = ?2"};
constexpr Sql kCheckpointLoad{"h_checkpoint.load",
                              "SELECT commit_id, kind, last_path, base_tree_id, started_at\n"
                              "                FROM h_checkpoint\n"
                              "                WHERE codebase_uuid = ?1"};
constexpr Sql kCheckpointStart{"h_checkpoint.start",
                               "INSERT INTO h_checkpoint (\n"
                               "                    codebase_uuid, commit_id, kind,\n"
                               "                    last_path, base_tree_id, started_at\n"
                               "                )\n"
                               "                VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
                               "                ON CONFLICT (codebase_uuid) DO UPDATE SET\n"
                               "                    commit_id = excluded.commit_id,\n"
                               "                    kind = excluded.kind,\n"
                               "                    last_path = excluded.last_path,\n"
                               "                    base_tree_id = excluded.base_tree_id,\n"
                               "                    started_at = excluded.started_at"};
constexpr Sql kCheckpointAdvance{"h_checkpoint.advance",
                                 "UPDATE h_checkpoint\n"
                                 "                SET commit_id = ?1,\n"
                                 "                    kind = ?2,\n"
                                 "                    last_path = ?3,\n"
                                 "                    base_tree_id = ?4\n"
                                 "                WHERE codebase_uuid = ?5"};
constexpr Sql kCheckpointClear{"h_checkpoint.clear",
                               "DELETE FROM h_checkpoint\n"
                               "                WHERE codebase_uuid = ?1"};

}  // namespace codebase_snapshot_state::history_sql
