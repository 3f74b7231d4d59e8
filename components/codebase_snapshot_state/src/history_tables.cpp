#include "codebase_snapshot_state/history_tables.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>
#include <algorithm>

#include "base/error.hpp"
#include "codebase_snapshot_state/state_db.hpp"
#include "history_sql.hpp"

namespace codebase_snapshot_state {

namespace {

using namespace history_sql;

constexpr std::string_view kRefTable = "h_ref";
constexpr std::string_view kCommitTable = "h_commit";
constexpr std::string_view kCheckpointTable = "h_checkpoint";

using Bytes = std::span<const std::uint8_t>;
// A statement parameter: bytes, an integer or NULL.
using Param = std::variant<Bytes, std::int64_t, std::nullptr_t>;

Bytes bytes_of(const CodebaseUuid& uuid) { return uuid; }
Bytes bytes_of(const Oid& oid) { return oid.bytes; }
Bytes bytes_of(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

StateError labelled(std::string_view verb, const Sql& sql, SqliteError error) {
  return state_db::storage_error(fmt::format("{} {}", verb, sql.name), std::move(error));
}

std::expected<Statement, StateError> prepare(Connection& connection, const Sql& sql) {
  auto statement = connection.prepare_cached(sql.text);
  if (!statement) return std::unexpected(labelled("prepare", sql, statement.error()));
  return std::move(*statement);
}

std::expected<void, SqliteError> bind(Statement& statement, std::initializer_list<Param> params) {
  int index = 1;
  for (const Param& param : params) {
    std::expected<void, SqliteError> bound;
    if (const auto* bytes = std::get_if<Bytes>(&param)) bound = statement.bind_blob(index, *bytes);
    else if (const auto* value = std::get_if<std::int64_t>(&param)) bound = statement.bind_int64(index, *value);
    else bound = statement.bind_null(index);
    if (!bound) return bound;
    ++index;
  }
  return {};
}

// Prepares and binds a statement that returns rows ("query" label).
std::expected<Statement, StateError> query(Connection& connection, const Sql& sql,
                                           std::initializer_list<Param> params) {
  auto statement = prepare(connection, sql);
  if (!statement) return statement;
  if (auto bound = bind(*statement, params); !bound) return std::unexpected(labelled("query", sql, bound.error()));
  return statement;
}

// Runs a statement for its effect ("execute" label).
std::expected<void, StateError> execute(Connection& connection, const Sql& sql, std::initializer_list<Param> params) {
  auto statement = prepare(connection, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = bind(*statement, params); !bound) return std::unexpected(labelled("execute", sql, bound.error()));
  if (auto ran = statement->run(); !ran) return std::unexpected(labelled("execute", sql, ran.error()));
  return {};
}

std::string invalid_oid_reason(std::size_t length) {
  return fmt::format("invalid OID blob ({} bytes): Cannot instantiate git hash from a digest of length {}", length,
                     length);
}

std::expected<Oid, StateError> oid_from_blob(std::string_view table, Bytes bytes) {
  if (bytes.size() != Oid::kSize) return std::unexpected(StateError::InvalidRow{table, invalid_oid_reason(bytes.size())});
  Oid oid;
  std::copy(bytes.begin(), bytes.end(), oid.bytes.begin());
  return oid;
}

// How a checkpoint step is stored: kind, last_path, base_tree_id.
struct StoredStep {
  std::int64_t kind;
  Param last_path;
  Param base_tree_id;
};

StoredStep stored_step(const CheckpointStep& step) {
  if (std::holds_alternative<WriteCommitObject>(step)) return {0, nullptr, nullptr};
  const auto& walk = std::get<TreeDiffWalk>(step);
  Param last_path = walk.last_path ? Param(bytes_of(*walk.last_path)) : Param(nullptr);
  Param base_tree_id = walk.base_tree_id ? Param(bytes_of(*walk.base_tree_id)) : Param(nullptr);
  return {1, last_path, base_tree_id};
}

}  // namespace

std::int64_t epoch_millis(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  auto since = time.time_since_epoch();
  if (since < since.zero()) return 0;
  // A system_clock time point counts nanoseconds in 64 bits, so its
  // milliseconds always fit: no clamping is needed at the top.
  return duration_cast<milliseconds>(since).count();
}

// ---- h_ref

std::expected<void, StateError> h_ref::clear_upsert(Connection& connection, const CodebaseUuid& codebase,
                                                    std::span<const HistoryRef> refs) {
  if (auto done = execute(connection, kRefClear, {bytes_of(codebase)}); !done) return done;
  if (auto done = execute(connection, kCommitClearAllTips, {bytes_of(codebase)}); !done) return done;
  for (const HistoryRef& ref : refs) {
    if (auto done = execute(connection, kRefUpsert, {bytes_of(codebase), bytes_of(ref.name), bytes_of(ref.target)});
        !done) {
      return done;
    }
    if (auto done = h_commit::discover(connection, codebase, ref.target); !done) return done;
    if (auto done = execute(connection, kCommitMarkAsTip, {bytes_of(codebase), bytes_of(ref.target)}); !done) {
      return done;
    }
  }
  return {};
}

std::expected<bool, StateError> h_ref::matches(Connection& connection, const CodebaseUuid& codebase,
                                               std::span<const HistoryRef> refs) {
  auto statement = query(connection, kRefList, {bytes_of(codebase)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  // Failures while reading this statement's rows carry no label.
  std::vector<HistoryRef> recorded;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto name = statement->blob(0);
    if (!name) return std::unexpected(name.error());
    auto target_bytes = statement->blob(1);
    if (!target_bytes) return std::unexpected(target_bytes.error());
    auto target = oid_from_blob(kRefTable, *target_bytes);
    if (!target) return std::unexpected(std::move(target.error()));
    recorded.push_back(HistoryRef{std::string(name->begin(), name->end()), *target});
  }
  if (recorded.size() != refs.size()) return false;
  for (const HistoryRef& ref : refs) {
    if (std::find(recorded.begin(), recorded.end(), ref) == recorded.end()) return false;
  }
  return true;
}

// ---- h_commit

std::expected<void, StateError> h_commit::discover(Connection& connection, const CodebaseUuid& codebase,
                                                   const Oid& oid) {
  return execute(connection, kCommitDiscover, {bytes_of(codebase), bytes_of(oid)});
}

std::expected<bool, StateError> h_commit::is_handled(Connection& connection, const CodebaseUuid& codebase,
                                                     const Oid& oid) {
  auto statement = query(connection, kCommitIsHandled, {bytes_of(codebase), bytes_of(oid)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto failed = [](SqliteError error) { return std::unexpected(labelled("query", kCommitIsHandled, std::move(error))); };
  auto row = statement->step();
  if (!row) return failed(row.error());
  if (!*row) return false;
  auto done = statement->integer(0);
  if (!done) return failed(done.error());
  auto batch_id = statement->optional_integer(1);
  if (!batch_id) return failed(batch_id.error());
  return *done == 1 || batch_id->has_value();
}

std::expected<std::optional<Oid>, StateError> h_commit::next_pending(Connection& connection,
                                                                     const CodebaseUuid& codebase,
                                                                     std::chrono::system_clock::time_point now) {
  auto statement = query(connection, kCommitNextPending, {bytes_of(codebase), epoch_millis(now)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto failed = [](SqliteError error) {
    return std::unexpected(labelled("query", kCommitNextPending, std::move(error)));
  };
  auto row = statement->step();
  if (!row) return failed(row.error());
  if (!*row) return std::nullopt;
  auto bytes = statement->blob(0);
  if (!bytes) return failed(bytes.error());
  auto oid = oid_from_blob(kCommitTable, *bytes);
  if (!oid) return std::unexpected(std::move(oid.error()));
  return *oid;
}

std::expected<std::uint64_t, StateError> h_commit::handled_count(Connection& connection,
                                                                 const CodebaseUuid& codebase) {
  auto statement = query(connection, kCommitHandledCount, {bytes_of(codebase)});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto failed = [](SqliteError error) {
    return std::unexpected(labelled("query", kCommitHandledCount, std::move(error)));
  };
  auto row = statement->step();
  if (!row) return failed(row.error());
  if (!*row) return failed(SqliteError{SQLITE_MISUSE, "query returned no rows"});
  auto count = statement->integer(0);
  if (!count) return failed(count.error());
  if (*count < 0) base::panic("COUNT(*) is non-negative");
  return static_cast<std::uint64_t>(*count);
}

std::expected<void, StateError> h_commit::assign_to_batch(Connection& connection, const CodebaseUuid& codebase,
                                                          const Oid& oid, std::int64_t batch_id) {
  return execute(connection, kCommitAssignToBatch, {batch_id, bytes_of(codebase), bytes_of(oid)});
}

std::expected<void, StateError> h_commit::set_retry_after(Connection& connection, const CodebaseUuid& codebase,
                                                          const Oid& oid, std::int64_t retry_after) {
  return execute(connection, kCommitSetRetryAfter, {retry_after, bytes_of(codebase), bytes_of(oid)});
}

std::expected<void, StateError> h_commit::clear_batch(Connection& connection, const CodebaseUuid& codebase,
                                                      std::int64_t batch_id) {
  return execute(connection, kCommitClearBatch, {bytes_of(codebase), batch_id});
}

// ---- h_checkpoint

std::expected<std::optional<Checkpoint>, StateError> h_checkpoint::load(Connection& connection,
                                                                        const CodebaseUuid& codebase) {
  std::string commit_id;
  std::int64_t kind = 0;
  std::optional<std::string> last_path;
  std::optional<std::string> base_tree_id;
  std::int64_t started_at = 0;
  {
    auto statement = query(connection, kCheckpointLoad, {bytes_of(codebase)});
    if (!statement) return std::unexpected(std::move(statement.error()));
    auto read = [&]() -> std::expected<bool, SqliteError> {
      auto row = statement->step();
      if (!row || !*row) return row;
      auto owned = [](Bytes bytes) { return std::string(bytes.begin(), bytes.end()); };
      auto commit = statement->blob(0);
      if (!commit) return std::unexpected(commit.error());
      commit_id = owned(*commit);
      auto kind_value = statement->integer(1);
      if (!kind_value) return std::unexpected(kind_value.error());
      kind = *kind_value;
      auto path = statement->optional_blob(2);
      if (!path) return std::unexpected(path.error());
      if (*path) last_path = owned(**path);
      auto tree = statement->optional_blob(3);
      if (!tree) return std::unexpected(tree.error());
      if (*tree) base_tree_id = owned(**tree);
      auto started = statement->integer(4);
      if (!started) return std::unexpected(started.error());
      started_at = *started;
      return true;
    }();
    if (!read) return std::unexpected(labelled("query", kCheckpointLoad, read.error()));
    if (!*read) return std::nullopt;
  }  // the statement is reset and back in the cache

  auto invalid = [](std::string reason) {
    return std::unexpected(StateError::InvalidRow{kCheckpointTable, std::move(reason)});
  };
  CheckpointStep step;
  if (kind == 0) {
    if (base_tree_id) return invalid("WriteCommitObject checkpoint with non-NULL base_tree_id");
    if (last_path) return invalid("WriteCommitObject checkpoint with non-NULL last_path");
    step = WriteCommitObject{};
  } else if (kind == 1) {
    TreeDiffWalk walk{std::move(last_path), std::nullopt};
    if (base_tree_id) {
      auto tree = oid_from_blob(kCheckpointTable, bytes_of(*base_tree_id));
      if (!tree) return std::unexpected(std::move(tree.error()));
      walk.base_tree_id = *tree;
    }
    step = std::move(walk);
  } else {
    return invalid(fmt::format("unknown kind value {}", kind));
  }
  auto commit = oid_from_blob(kCheckpointTable, bytes_of(commit_id));
  if (!commit) return std::unexpected(std::move(commit.error()));
  return Checkpoint{*commit, std::move(step), started_at};
}

std::expected<void, StateError> h_checkpoint::start(Connection& connection, const CodebaseUuid& codebase,
                                                    const Oid& commit_id, const CheckpointStep& step,
                                                    std::chrono::system_clock::time_point now) {
  StoredStep s = stored_step(step);
  return execute(connection, kCheckpointStart,
                 {bytes_of(codebase), bytes_of(commit_id), s.kind, s.last_path, s.base_tree_id, epoch_millis(now)});
}

std::expected<void, StateError> h_checkpoint::advance(Connection& connection, const CodebaseUuid& codebase,
                                                      const Oid& commit_id, const CheckpointStep& step) {
  StoredStep s = stored_step(step);
  return execute(connection, kCheckpointAdvance,
                 {bytes_of(commit_id), s.kind, s.last_path, s.base_tree_id, bytes_of(codebase)});
}

std::expected<void, StateError> h_checkpoint::clear(Connection& connection, const CodebaseUuid& codebase) {
  return execute(connection, kCheckpointClear, {bytes_of(codebase)});
}

}  // namespace codebase_snapshot_state
