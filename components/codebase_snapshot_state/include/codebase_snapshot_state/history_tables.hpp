// The history upload's tables in `state.db`, one namespace per table.
//
// `h_ref` keeps the refs a codebase had when its history was last recorded;
// `h_commit` is the queue of discovered commits: pending (not done, no batch),
// in a batch whose upload is in flight, or done; `h_checkpoint` is at most one
// resumable position of the commit walk per codebase.
//
// Data flow: the cycle step records the refs (`h_ref::clear_upsert`, which
// also discovers the ref targets and marks them as tips), the commit loop
// takes `h_commit::next_pending`, assigns it to the cycle's batch and
// discovers its parents, and checkpoints its walk; the batch finalisation
// later marks the batch done or releases it.
//
// Keys are raw bytes: the codebase UUID as 16 bytes, object ids as 20, ref
// names and paths as they are. Times are milliseconds since the Unix epoch
// (`epoch_millis`). Every statement goes through the connection's statement
// cache. No operation opens a transaction: callers run them inside their own
// ("BEGIN IMMEDIATE"), and a failure part-way leaves the rollback to them.
// A failed statement is `Storage` labelled "prepare ", "execute " or "query "
// plus the statement's name ("execute h_commit.assign_to_batch"); a stored
// value that breaks an invariant is `InvalidRow`.
//
// Thread safety: the caller holds the connection (StateConnection::Guard).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "codebase_snapshot_state/connection.hpp"
#include "codebase_snapshot_state/state_error.hpp"
#include "git_access/git_oid.hpp"

namespace codebase_snapshot_state {

using Oid = varno::git::Oid;
using CodebaseUuid = std::array<std::uint8_t, 16>;

// A full reference name (bytes) and the commit it resolves to.
struct HistoryRef {
  std::string name;
  Oid target;

  friend bool operator==(const HistoryRef&, const HistoryRef&) = default;
};

// The commit object and then its trees and blobs remain to be written.
struct WriteCommitObject {
  friend bool operator==(const WriteCommitObject&, const WriteCommitObject&) = default;
};
// The commit object is written; its tree diff walk is under way.
struct TreeDiffWalk {
  std::optional<std::string> last_path;  // the last path fully handled
  std::optional<Oid> base_tree_id;       // the tree the commit is diffed against
  friend bool operator==(const TreeDiffWalk&, const TreeDiffWalk&) = default;
};
using CheckpointStep = std::variant<WriteCommitObject, TreeDiffWalk>;

struct Checkpoint {
  Oid commit_id;
  CheckpointStep step;
  std::int64_t started_at = 0;  // milliseconds since the epoch
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

// Milliseconds since the Unix epoch; 0 for times before it.
std::int64_t epoch_millis(std::chrono::system_clock::time_point time);

namespace h_ref {
// Replaces the codebase's recorded refs and tips: clears both, then stores
// each ref, discovers its target and marks it as a tip.
std::expected<void, StateError> clear_upsert(Connection& connection, const CodebaseUuid& codebase,
                                             std::span<const HistoryRef> refs);
// Whether the recorded refs are exactly `refs` (same count, each name with
// the same target), in any order.
std::expected<bool, StateError> matches(Connection& connection, const CodebaseUuid& codebase,
                                        std::span<const HistoryRef> refs);
}  // namespace h_ref

namespace h_commit {
// Adds the commit as pending unless it has a row already.
std::expected<void, StateError> discover(Connection& connection, const CodebaseUuid& codebase, const Oid& oid);
// Done or in a batch.
std::expected<bool, StateError> is_handled(Connection& connection, const CodebaseUuid& codebase, const Oid& oid);
// The pending commit to take next: tips first, then the latest discovered;
// commits whose retry time is not before `now` wait.
std::expected<std::optional<Oid>, StateError> next_pending(Connection& connection, const CodebaseUuid& codebase,
                                                           std::chrono::system_clock::time_point now);
// Commits done or in a batch.
std::expected<std::uint64_t, StateError> handled_count(Connection& connection, const CodebaseUuid& codebase);
// Puts the commit into a batch (and clears its tip mark).
std::expected<void, StateError> assign_to_batch(Connection& connection, const CodebaseUuid& codebase,
                                                const Oid& oid, std::int64_t batch_id);
// `retry_after` in milliseconds since the epoch (see `epoch_millis`).
std::expected<void, StateError> set_retry_after(Connection& connection, const CodebaseUuid& codebase,
                                                const Oid& oid, std::int64_t retry_after);
// Returns every commit of the batch to pending.
std::expected<void, StateError> clear_batch(Connection& connection, const CodebaseUuid& codebase,
                                            std::int64_t batch_id);
}  // namespace h_commit

namespace h_checkpoint {
std::expected<std::optional<Checkpoint>, StateError> load(Connection& connection, const CodebaseUuid& codebase);
// Creates or replaces the codebase's checkpoint, started at `now`.
std::expected<void, StateError> start(Connection& connection, const CodebaseUuid& codebase, const Oid& commit_id,
                                      const CheckpointStep& step, std::chrono::system_clock::time_point now);
// Moves the checkpoint within its walk; `started_at` stays. Nothing happens
// when the codebase has no checkpoint.
std::expected<void, StateError> advance(Connection& connection, const CodebaseUuid& codebase, const Oid& commit_id,
                                        const CheckpointStep& step);
std::expected<void, StateError> clear(Connection& connection, const CodebaseUuid& codebase);
}  // namespace h_checkpoint

}  // namespace codebase_snapshot_state
