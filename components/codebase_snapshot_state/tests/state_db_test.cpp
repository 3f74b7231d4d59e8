#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "codebase_snapshot_state/migrations.hpp"
#include "codebase_snapshot_state/state_db.hpp"
#include "state_test_support.hpp"

using namespace codebase_snapshot_state;
using namespace state_test;

namespace {

fs::path db_of(const ScratchDir& dir) { return dir.path() / "state" / "state.db"; }

StateConnectionRef connect_ok(const fs::path& base) {
  auto connection = state_db::connect(base);
  EXPECT_TRUE(connection) << (connection ? "" : connection.error().message());
  return connection ? *connection : nullptr;
}

// Rows still in flight or checkpointed, as the sqlite3 program sees them.
std::string in_flight(const fs::path& db) {
  return sqlite(db, "SELECT count(*) FROM h_commit WHERE batch_id IS NOT NULL AND done = 0;"
                    "SELECT count(*) FROM h_checkpoint;");
}

// Two in-flight commits of batch 3, one done commit, one pending commit and
// checkpoints of two codebases.
void write_crashed_state(const fs::path& db) {
  ASSERT_EQ(sqlite(db, "INSERT INTO h_commit (codebase_uuid, oid, done, batch_id) VALUES"
                       " (" + blob(1, 16) + ", " + blob(1, 20) + ", 0, 3),"
                       " (" + blob(1, 16) + ", " + blob(2, 20) + ", 0, 3),"
                       " (" + blob(2, 16) + ", " + blob(3, 20) + ", 1, NULL),"
                       " (" + blob(2, 16) + ", " + blob(4, 20) + ", 0, NULL);"
                       "INSERT INTO h_checkpoint VALUES"
                       " (" + blob(1, 16) + ", " + blob(1, 20) + ", 0, NULL, NULL, 5),"
                       " (" + blob(2, 16) + ", " + blob(4, 20) + ", 1, X'61', NULL, 6);"),
            "");
}

}  // namespace

TEST(StateDatabase, NewDirectoryIsCreatedConfiguredAndMigrated) {
  ScratchDir dir;
  CapturedLog log;
  auto connection = connect_ok(dir.path() / "snapshots");
  ASSERT_TRUE(connection);
  fs::path db = dir.path() / "snapshots" / "state" / "state.db";
  ASSERT_TRUE(fs::exists(db));

  EXPECT_EQ(sqlite(db, "SELECT type || ' ' || name FROM sqlite_schema ORDER BY name;"),
            "table h_checkpoint\ntable h_commit\ntable h_ref\nindex idx_h_commit_batch\n"
            "index idx_h_commit_pending\nindex sqlite_autoindex_h_commit_1");
  EXPECT_EQ(sqlite(db, "PRAGMA user_version; PRAGMA journal_mode; PRAGMA auto_vacuum;"), "1\nwal\n2");
  EXPECT_TRUE(fs::exists(db.string() + "-migrate.lock"));
  EXPECT_TRUE(fs::exists(db.string() + "-live.lock"));

  auto applied = log.capture->with_message("applying schema migrations");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].target, "codebase_snapshot_state::migrations");
  EXPECT_EQ(applied[0].fields["from_version"], "0");
  EXPECT_EQ(applied[0].fields["to_version"], "1");
  EXPECT_TRUE(log.capture->with_message("waiting for migration lock").empty());
}

TEST(StateDatabase, ReopeningAtVersionOneLeavesTheMigrationLockAlone) {
  ScratchDir dir;
  connect_ok(dir.path());
  fs::remove(db_of(dir).string() + "-migrate.lock");
  CapturedLog log;
  ASSERT_TRUE(connect_ok(dir.path()));
  EXPECT_TRUE(log.capture->with_message("applying schema migrations").empty());
  EXPECT_FALSE(fs::exists(db_of(dir).string() + "-migrate.lock"));
}

TEST(StateDatabase, SchemaVersionsOutsideTheSupportedRangeAreRefused) {
  struct Case {
    const char* version;
    const char* message;
  };
  for (const Case& c : {Case{"2", "schema version 2 exceeds supported version 1"},
                        Case{"-1", "integral value out of range at index 0: -1"}}) {
    SCOPED_TRACE(c.version);
    ScratchDir dir;
    fs::create_directories(db_of(dir).parent_path());
    ASSERT_EQ(sqlite(db_of(dir), std::string("PRAGMA user_version = ") + c.version + ";"), "");
    CapturedLog log;
    auto connection = state_db::connect(dir.path());
    ASSERT_FALSE(connection);
    EXPECT_EQ(connection.error().message(), c.message);
    // The settings came first; the file was not migrated.
    EXPECT_EQ(sqlite(db_of(dir), "PRAGMA journal_mode; PRAGMA user_version; SELECT count(*) FROM sqlite_schema;"),
              std::string("wal\n") + c.version + "\n0");
    auto warned = log.capture->with_message("on-disk schema version exceeds supported version");
    if (std::string(c.version) == "2") {
      ASSERT_TRUE(connection.error().get<StateError::UnsupportedSchemaVersion>());
      EXPECT_EQ(connection.error().debug(), "UnsupportedSchemaVersion { found: 2, supported: 1 }");
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].level, base::log::Level::Warn);
      EXPECT_EQ(warned[0].fields["found"], "2");
      EXPECT_EQ(warned[0].fields["supported"], "1");
    } else {
      ASSERT_TRUE(connection.error().cause<SqliteError>());
      EXPECT_TRUE(warned.empty());
    }
  }
}

TEST(StateDatabase, PartialSchemaAtVersionZeroMigrates) {
  ScratchDir dir;
  fs::create_directories(db_of(dir).parent_path());
  ASSERT_EQ(sqlite(db_of(dir), std::string(migrations::kSchemaVersion1.substr(
                                   0, migrations::kSchemaVersion1.find("CREATE INDEX IF NOT EXISTS idx_h_commit_batch")))),
            "");
  ASSERT_TRUE(connect_ok(dir.path()));
  EXPECT_EQ(sqlite(db_of(dir), "PRAGMA user_version; SELECT count(*) FROM sqlite_schema WHERE name LIKE 'h_%' OR name "
                               "LIKE 'idx_%';"),
            "1\n5");
}

TEST(StateDatabase, FailedMigrationRollsBackAndKeepsVersionZero) {
  ScratchDir dir;
  fs::create_directories(db_of(dir).parent_path());
  // An older table without the columns the indexes need: the script fails
  // half-way, after creating h_ref.
  ASSERT_EQ(sqlite(db_of(dir), "CREATE TABLE h_commit (id INTEGER PRIMARY KEY);"), "");
  auto connection = state_db::connect(dir.path());
  ASSERT_FALSE(connection);
  const auto* runner = connection.error().cause<MigrationError>();
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(connection.error().message(), "no such column: codebase_uuid");
  EXPECT_EQ(sqlite(db_of(dir), "PRAGMA user_version; SELECT group_concat(name) FROM sqlite_schema;"), "0\nh_commit");
}

TEST(StateDatabase, HeldMigrationLockIsWaitedFor) {
  ScratchDir dir;
  fs::create_directories(db_of(dir).parent_path());
  fs::path lock = db_of(dir).string() + "-migrate.lock";
  // Another process holds the lock for a moment, and leaves a mark just
  // before it lets go.
  const fs::path letting_go = dir.path() / "letting-go";
  FILE* holder = ::popen(("flock -x '" + lock.string() + "' sh -c 'echo held; sleep 0.5; : > \"" +
                          letting_go.string() + "\"'").c_str(), "r");
  ASSERT_NE(holder, nullptr);
  char line[16] = {};
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  CapturedLog log;
  auto connection = connect_ok(dir.path());
  EXPECT_TRUE(fs::exists(letting_go));  // not connected before the holder let go
  ::pclose(holder);
  ASSERT_TRUE(connection);
  auto waited = log.capture->with_message("waiting for migration lock");
  ASSERT_EQ(waited.size(), 1u);
  EXPECT_EQ(waited[0].fields["path"], lock.string());
  EXPECT_EQ(sqlite(db_of(dir), "PRAGMA user_version;"), "1");
}

TEST(StateDatabase, WriterOfAnotherProcessIsWaitedFor) {
  ScratchDir dir;
  ASSERT_TRUE(connect_ok(dir.path()));
  // Another process holds the write lock for a moment, and leaves a mark
  // just before it commits.
  const fs::path letting_go = dir.path() / "letting-go";
  FILE* holder = ::popen(("(printf 'BEGIN IMMEDIATE;\\nSELECT 1;\\n'; sleep 0.5; : > '" + letting_go.string() +
                          "'; printf 'COMMIT;\\n') | sqlite3 '" + db_of(dir).string() + "'").c_str(),
                         "r");
  ASSERT_NE(holder, nullptr);
  char line[16] = {};
  ASSERT_NE(std::fgets(line, sizeof line, holder), nullptr);
  auto connection = state_db::connect(dir.path());
  EXPECT_TRUE(fs::exists(letting_go));  // not connected before the writer committed
  ::pclose(holder);
  ASSERT_TRUE(connection) << connection.error().message();
}

TEST(StateDatabase, JournalModeThatIsNotWalFailsTheOpen) {
  auto connection = Connection::open(":memory:");
  ASSERT_TRUE(connection);
  auto configured = state_db::configure(*connection);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error().message(),
            "failed to enable WAL journal mode (got `memory`); the DB cannot be opened safely");
}

TEST(StateDatabase, DirectoryThatCannotBeCreatedIsAnOsError) {
  ScratchDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto connection = state_db::connect(dir.path() / "file");
  ASSERT_FALSE(connection);
  ASSERT_TRUE(connection.error().cause<IoError>());
  EXPECT_EQ(connection.error().message(), "Not a directory (os error 20)");
}

TEST(StateDatabase, RelativePathThatLooksLikeAUriStaysAPath) {
  ScratchDir dir;
  fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  auto connection = state_db::connect("file:snapshots");
  fs::current_path(previous);
  ASSERT_TRUE(connection) << connection.error().message();
  EXPECT_TRUE(fs::exists(dir.path() / "file:snapshots" / "state" / "state.db"));
}

TEST(StateDatabase, RecoveryReleasesBatchesAndDropsCheckpoints) {
  ScratchDir dir;
  connect_ok(dir.path());
  write_crashed_state(db_of(dir));
  CapturedLog log;
  ASSERT_TRUE(connect_ok(dir.path()));
  EXPECT_EQ(in_flight(db_of(dir)), "0\n0");
  // Done rows keep their values; the released rows keep theirs except the batch.
  EXPECT_EQ(sqlite(db_of(dir), "SELECT done, ifnull(batch_id, '-') FROM h_commit ORDER BY id;"),
            "0|-\n0|-\n1|-\n0|-");
  auto cleared = log.capture->with_message("cleared orphan batches and checkpoints from previous crash");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].target, "codebase_snapshot_state::database");
  EXPECT_EQ(cleared[0].fields["batches_cleared"], "2");
  EXPECT_EQ(cleared[0].fields["checkpoints_cleared"], "2");
}

TEST(StateDatabase, RecoveryDropsCheckpointsEvenWithNoBatchInFlight) {
  ScratchDir dir;
  connect_ok(dir.path());
  ASSERT_EQ(sqlite(db_of(dir), "INSERT INTO h_checkpoint VALUES (" + blob(1, 16) + ", " + blob(1, 20) +
                                   ", 0, NULL, NULL, 5);"),
            "");
  CapturedLog log;
  ASSERT_TRUE(connect_ok(dir.path()));
  EXPECT_EQ(in_flight(db_of(dir)), "0\n0");
  auto cleared = log.capture->with_message("cleared orphan batches and checkpoints from previous crash");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].fields["batches_cleared"], "0");
  EXPECT_EQ(cleared[0].fields["checkpoints_cleared"], "1");

  // Nothing to clear: no event.
  CapturedLog quiet;
  ASSERT_TRUE(connect_ok(dir.path()));
  EXPECT_TRUE(quiet.capture->with_message("cleared orphan batches and checkpoints from previous crash").empty());
}

TEST(StateDatabase, RecoveryFailureNamesItsStatement) {
  ScratchDir dir;
  connect_ok(dir.path());
  ASSERT_EQ(sqlite(db_of(dir), "DROP TABLE h_checkpoint;"), "");
  auto connection = state_db::connect(dir.path());
  ASSERT_FALSE(connection);
  ASSERT_TRUE(connection.error().cause<StorageOpError>());
  EXPECT_EQ(connection.error().message(), "clear orphan checkpoints: no such table: h_checkpoint");
}

TEST(StateDatabase, LiveLockIsSharedForTheConnectionsLife) {
  ScratchDir dir;
  fs::path live = db_of(dir).string() + "-live.lock";
  auto other_process_gets = [&](const char* mode) {
    return std::system(("flock -n " + std::string(mode) + " '" + live.string() + "' true").c_str()) == 0;
  };
  auto first = connect_ok(dir.path());
  EXPECT_TRUE(other_process_gets("-s"));
  EXPECT_FALSE(other_process_gets("-x"));
  first.reset();
  EXPECT_TRUE(other_process_gets("-x"));
}

// A second process keeps a connection open: recovery in this process is
// skipped and the other process's batch survives; once every other
// connection is closed, recovery runs again.
TEST(StateDatabase, RecoveryNeverRunsWhileAnotherConnectionIsOpen) {
  ScratchDir dir;
  connect_ok(dir.path());
  write_crashed_state(db_of(dir));

  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(finish[1]);
    auto connection = state_db::connect(dir.path());
    char byte = connection ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(finish[0], &byte, 1);
    ::_exit(connection ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(finish[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  // The child's open was alone, so it recovered; put a batch in flight again,
  // as the child's own cycle would.
  EXPECT_EQ(in_flight(db_of(dir)), "0\n0");
  ASSERT_EQ(sqlite(db_of(dir), "UPDATE h_commit SET batch_id = 4 WHERE done = 0;"
                               "INSERT INTO h_checkpoint VALUES (" + blob(1, 16) + ", " + blob(1, 20) +
                                   ", 0, NULL, NULL, 5);"),
            "");

  std::optional<CapturedLog> log(std::in_place);
  auto second = connect_ok(dir.path());
  EXPECT_EQ(in_flight(db_of(dir)), "3\n1");
  auto skipped = log->capture->with_message("crash recovery skipped: another connection to the state database is open");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].level, base::log::Level::Debug);
  EXPECT_TRUE(log->capture->with_message("cleared orphan batches and checkpoints from previous crash").empty());

  ASSERT_EQ(::write(finish[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(ready[0]);
  ::close(finish[1]);

  // This process's second connection is still open: still no recovery.
  ASSERT_TRUE(connect_ok(dir.path()));
  EXPECT_EQ(in_flight(db_of(dir)), "3\n1");
  second.reset();
  log.reset();
  CapturedLog after;
  ASSERT_TRUE(connect_ok(dir.path()));
  EXPECT_EQ(in_flight(db_of(dir)), "0\n0");
  auto cleared = after.capture->with_message("cleared orphan batches and checkpoints from previous crash");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].fields["batches_cleared"], "3");
}

TEST(StateDatabase, SchemaRaisedByAnotherProcessStopsTheNextTransaction) {
  ScratchDir dir;
  auto shared = connect_ok(dir.path());
  ASSERT_EQ(sqlite(db_of(dir), "PRAGMA user_version = 2;"), "");
  auto guard = shared->lock();
  ASSERT_TRUE(guard->execute_batch("BEGIN IMMEDIATE"));
  auto checked = migrations::check_schema_version(*guard);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "schema version 2 exceeds supported version 1");
  ASSERT_TRUE(guard->execute_batch("ROLLBACK"));
}

TEST(StateDatabase, MigrationRunnerRefusesAFileAheadOfIt) {
  auto connection = Connection::open(":memory:");
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute_batch("PRAGMA user_version = 3"));
  std::string_view scripts[] = {"CREATE TABLE a (x)", "CREATE TABLE b (x)"};
  auto ran = migrations::run(*connection, scripts);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, MigrationError::Kind::TooFarAhead);

  ASSERT_TRUE(connection->execute_batch("PRAGMA user_version = 1"));
  ASSERT_TRUE(migrations::run(*connection, scripts));
  auto tables = connection->prepare("SELECT group_concat(name) FROM sqlite_schema");
  ASSERT_TRUE(tables && tables->step().value_or(false));
  EXPECT_EQ(tables->text(0).value_or(""), "b");  // only the script above version 1 ran
}

TEST(StateDatabase, StatementCacheKeepsSixteenByText) {
  auto connection = Connection::open(":memory:");
  ASSERT_TRUE(connection);
  auto live_statements = [&] {
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(connection->handle(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(connection->handle(), s)) {
      ++count;
    }
    return count;
  };
  sqlite3_stmt* first = nullptr;
  for (int i = 0; i < 17; ++i) {
    auto statement = connection->prepare_cached("SELECT " + std::to_string(i));
    ASSERT_TRUE(statement);
    if (i == 0) first = statement->handle();
  }
  EXPECT_EQ(live_statements(), 16);
  {
    // "SELECT 0" was the least recently used and is prepared anew; "SELECT 1"
    // comes from the cache, reset, with the same handle as before.
    auto again = connection->prepare_cached("SELECT 0");
    ASSERT_TRUE(again);
    EXPECT_EQ(live_statements(), 17);
    (void)first;
  }
  EXPECT_EQ(live_statements(), 16);
  sqlite3_stmt* one = nullptr;
  {
    auto s = connection->prepare_cached("SELECT 16");
    one = s->handle();
    ASSERT_TRUE(s->step().value_or(false));
  }
  auto s = connection->prepare_cached("SELECT 16");
  EXPECT_EQ(s->handle(), one);
  ASSERT_TRUE(s->step().value_or(false));
  EXPECT_EQ(s->integer(0).value_or(-1), 16);
}

// Threads share one StateConnection through its mutex; two connections of
// one process meet SQLite's lock and wait on the busy timeout.
TEST(StateDatabase, ConcurrentWritersAreSerialised) {
  ScratchDir dir;
  StateConnectionRef connections[] = {connect_ok(dir.path()), connect_ok(dir.path())};
  ASSERT_TRUE(connections[0] && connections[1]);
  constexpr int kPerThread = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      StateConnectionRef shared = connections[t % 2];
      for (int i = 0; i < kPerThread; ++i) {
        auto guard = shared->lock();
        bool ok = guard->execute_batch("BEGIN IMMEDIATE").has_value();
        Oid commit = oid(static_cast<std::uint8_t>(i));
        commit.bytes[0] = static_cast<std::uint8_t>(t);
        ok = ok && h_commit::discover(*guard, uuid(1), commit).has_value();
        ok = ok && guard->execute_batch("COMMIT").has_value();
        if (!ok) {
          ++failures;
          if (guard->in_transaction()) (void)guard->execute_batch("ROLLBACK");
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sqlite(db_of(dir), "SELECT count(*) FROM h_commit;"), std::to_string(4 * kPerThread));
}
