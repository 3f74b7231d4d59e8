/*
 * Runs one history cycle for a codebase: opens the repository, refuses layouts it cannot serve,
 * reads the refs, then does the state database work in a single immediate transaction.
 * compute_cycle_blocking is the entry point and reads the refs before it takes the connection
 * lock, which keeps that work out of the locked stretch. run_in_transaction then either returns an
 * idle output, when nothing is pending and the refs equal the stored ones, or stores the refs and
 * hands over to pack_source. An error on the way leaves the transaction uncommitted, and its guard
 * rolls everything back together.
 */
#include <system_error>

#include "base/log.hpp"
#include "codebase_snapshot_history/cycle.hpp"
#include "codebase_snapshot_history/pack_source.hpp"
#include "codebase_snapshot_state/migrations.hpp"
#include "codebase_snapshot_state/state_db.hpp"
#include "git_access/history_repository.hpp"

namespace codebase_snapshot_history {

// The switch has no default, so compiler warnings can point at an enumerator added without a
// label. A value outside the enumerators gives an empty view.
std::string_view termination_label(CycleTermination termination) {
  switch (termination) {
    case CycleTermination::QueueEmpty: return "queue_empty";
    case CycleTermination::DeadlineHit: return "deadline_hit";
    case CycleTermination::PackFull: return "pack_full";
    case CycleTermination::CommitPaused: return "commit_paused";
    case CycleTermination::MaxCommitsPerCycleReached: return "max_commits_per_cycle_reached";
    case CycleTermination::MaxCommitsPerCodebaseReached: return "max_commits_per_codebase_reached";
    case CycleTermination::WriterPoisoned: return "writer_poisoned";
  }
  return {};
}

namespace history {
namespace {

namespace state = codebase_snapshot_state;
constexpr std::string_view kRepoTarget = "codebase_snapshot_history::repo";

// With no rows, or only NULL batch ids, MAX is NULL and the first id is 1; stored ids 1, 2 and
// NULL give 3. The id is computed, not reserved, so it stays unique only while the caller holds
// the write transaction.
constexpr std::string_view kAllocateBatchId =
    "SELECT COALESCE(MAX(batch_id), 0) + 1\n"
    "                FROM h_commit\n"
    "                WHERE codebase_uuid = ?1";
// Rows that already have a batch id are not counted, even with done = 0, so they do not keep a
// cycle from being idle.
constexpr std::string_view kPendingCount =
    "SELECT COUNT(*)\n"
    "                FROM h_commit\n"
    "                WHERE codebase_uuid = ?1\n"
    "                    AND done = 0\n"
    "                    AND batch_id IS NULL";

CycleError unsupported(std::string text) {
  return HistoryRepoError{HistoryRepoError::Kind::Unsupported, std::move(text)};
}

// Refuses layouts the upload cannot serve; warns about a shallow clone.
std::expected<void, CycleError> check_layout(git_repository& repo) {
  // In a linked worktree the git directory differs from the common one that holds the shared refs,
  // so both are checked.
  const std::filesystem::path git_reftable = varno::git::git_dir_of(repo) / "reftable";
  const std::filesystem::path common_reftable = varno::git::common_dir_of(repo) / "reftable";
  for (const auto& path : {git_reftable, common_reftable}) {
    std::error_code ec;
    // Metadata that can be read at all, of a file or a directory, means reftable.
    if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec)
      return std::unexpected(unsupported("reftable ref backend (checked " + git_reftable.string() + " and " +
                                         common_reftable.string() + ")"));
  }
  auto partial = varno::git::config_sets_key(repo, "extensions.partialclone");
  if (!partial) return std::unexpected(HistoryRepoError{HistoryRepoError::Kind::Open, partial.error().text});
  if (*partial) return std::unexpected(unsupported("extensions.partialClone is set; the cycle does not trigger lazy fetches"));
  if (varno::git::is_shallow(repo))
    LOG_WARN(kRepoTarget,
             "repository is a shallow clone; commits at the shallow boundary will TTL as unreadable until shallow-aware "
             "traversal lands",
             {"git_dir", varno::git::git_dir_of(repo).string()});
  return {};
}

// Both queries passed here are aggregates without GROUP BY, which yield exactly one row even on an
// empty table. A missing row is therefore an error and not a zero.
std::expected<std::int64_t, state::StateError> query_count(state::Connection& connection, std::string_view sql,
                                                           std::string_view name, const CodebaseUuid& codebase) {
  auto statement = connection.prepare_cached(sql);
  if (!statement) return std::unexpected(state::state_db::storage_error("prepare " + std::string(name), statement.error()));
  auto fail = [&](state::SqliteError e) { return state::state_db::storage_error("query " + std::string(name), std::move(e)); };
  if (auto bound = statement->bind_blob(1, codebase); !bound) return std::unexpected(fail(bound.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(fail(row.error()));
  if (!*row) return std::unexpected(fail(state::SqliteError{101, "query returned no rows"}));
  auto value = statement->integer(0);
  if (!value) return std::unexpected(fail(value.error()));
  return *value;
}

// Rolls back unless committed, on every way out.
class Transaction {
 public:
  // BEGIN must have succeeded before this is constructed; the class itself only ends transactions.
  explicit Transaction(state::Connection& connection) : connection_(connection) {}
  // SQLite rolls back by itself on some errors, and a second ROLLBACK would then fail, hence the
  // in_transaction check.
  ~Transaction() {
    if (!committed_ && connection_.in_transaction()) (void)connection_.execute_batch("ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // A failed COMMIT can leave the transaction open, so committed_ stays false and the destructor
  // still rolls back.
  std::expected<void, state::SqliteError> commit() {
    auto done = connection_.execute_batch("COMMIT");
    if (done) committed_ = true;
    return done;
  }

 private:
  state::Connection& connection_;
  bool committed_ = false;
};

std::expected<CycleOutput, CycleError> run_in_transaction(state::Connection& connection, git_repository& repo,
                                                          const std::vector<state::HistoryRef>& refs,
                                                          const CodebaseUuid& codebase,
                                                          const std::filesystem::path& pack_dir,
                                                          const CycleConfig& config, MonotonicTime start,
                                                          const CycleClocks& clocks) {
  // Checked inside the transaction, so no other connection can change the schema between this
  // check and the queries below.
  if (auto checked = state::migrations::check_schema_version(connection); !checked)
    return std::unexpected(std::move(checked.error()));
  auto batch_id = query_count(connection, kAllocateBatchId, "h_commit.allocate_batch_id", codebase);
  if (!batch_id) return std::unexpected(std::move(batch_id.error()));
  auto pending = query_count(connection, kPendingCount, "h_commit.pending_count", codebase);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // Refs are compared only when no commit is pending: leftovers from an earlier cycle must reach
  // pack_source even if no ref moved.
  if (*pending == 0) {
    auto unchanged = state::h_ref::matches(connection, codebase, refs);
    if (!unchanged) return std::unexpected(std::move(unchanged.error()));
    if (*unchanged) {
      CycleOutput idle;
      // No row takes this id on the idle path, so a later cycle may compute the same one again.
      idle.batch_id = *batch_id;
      const MonotonicTime now = clocks.monotonic();
      // A clock reading before the start counts as zero, so elapsed is not negative.
      idle.elapsed = now > start ? now - start : std::chrono::nanoseconds(0);
      return idle;
    }
  }
  // Shares the transaction with packing: if pack_source fails, the old refs come back and the next
  // cycle still sees the change.
  if (auto recorded = state::h_ref::clear_upsert(connection, codebase, refs); !recorded)
    return std::unexpected(std::move(recorded.error()));
  return pack_source(codebase, repo, connection, *batch_id, pack_dir, config, start, clocks);
}

}  // namespace

std::expected<CycleOutput, CycleError> compute_cycle_blocking(const std::filesystem::path& repo_path,
                                                              const CodebaseUuid& codebase,
                                                              state::StateConnection& state_connection,
                                                              const std::filesystem::path& pack_dir,
                                                              const CycleConfig& config, const CycleClocks& clocks) {
  // Taken before the repository is opened, so opening and ref reading count towards the cycle's
  // time.
  const MonotonicTime start = clocks.monotonic();
  // libgit2 keeps no per-repository delta-base cache limit; its object cache
  // is process-wide, so no override is applied here.
  auto repo = varno::git::open_repository(repo_path, varno::git::RepoFiles::Head | varno::git::RepoFiles::Objects);
  if (!repo)
    return std::unexpected(HistoryRepoError{HistoryRepoError::Kind::Open, repo_path.string() + ": " + repo.error().text});
  if (auto layout = check_layout(**repo); !layout) return std::unexpected(std::move(layout.error()));

  auto named = varno::git::read_history_refs(**repo);
  if (!named)
    return std::unexpected(HistoryRefError{named.error().peel ? HistoryRefError::Kind::Peel : HistoryRefError::Kind::Read,
                                           named.error().name, named.error().error.text});
  std::vector<state::HistoryRef> refs;
  refs.reserve(named->size());
  for (auto& ref : *named) refs.push_back({std::move(ref.name), ref.commit});

  // Declared before the transaction and so destroyed after it: a rollback still runs under the
  // lock.
  auto guard = state_connection.lock();
  // IMMEDIATE takes the write lock up front. A deferred transaction would have to upgrade after
  // its first reads, which can fail when another writer got in between.
  if (auto begun = guard->execute_batch("BEGIN IMMEDIATE"); !begun) return std::unexpected(state::StateError(begun.error()));
  Transaction transaction(*guard);
  auto output = run_in_transaction(*guard, **repo, refs, codebase, pack_dir, config, start, clocks);
  if (!output) return output;
  if (auto committed = transaction.commit(); !committed) return std::unexpected(state::StateError(committed.error()));
  return output;
}

}  // namespace history
}  // namespace codebase_snapshot_history
