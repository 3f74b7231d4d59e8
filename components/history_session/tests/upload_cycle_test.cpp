// Whole cycles against a loopback Connect server that keeps the packs, over a
// repository made with the git program.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "codebase_snapshot_state/state_db.hpp"
#include "history_session/upload_cycle.hpp"
#include "peer_process.hpp"
#include "test_support/git_fixture.hpp"
#include "test_support/scratch.hpp"

namespace history_session {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::sh;
using test_support::shell_quote;

constexpr const char* kCodebase = "0123456789abcdef0123456789abcdef";
constexpr const char* kCodebaseHyphenated = "01234567-89ab-cdef-0123-456789abcdef";

class UploadCycle : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = base::rt::Runtime::build({.worker_threads = 2, .max_blocking_threads = 2}).value();
    for (int i = 0; i < 3; ++i) {
      repo_.write("src/file" + std::to_string(i) + ".c", "int v" + std::to_string(i) + " = " + std::to_string(i) + ";\n");
      repo_.write("README", "revision " + std::to_string(i) + "\n");
      repo_.write("node_modules/dep.js", "ignored\n");
      repo_.commit_all("commit " + std::to_string(i));
    }
    auto port = server_.next_with("port");
    ASSERT_TRUE(port);
    url_ = "http://127.0.0.1:" + std::to_string((*port)["port"].get<int>());
  }
  void TearDown() override { runtime_->shutdown(); }

  std::shared_ptr<HistorySession> open(HeaderPairs headers = {}) {
    auto session = HistorySession::open({base_.path().string(), url_, "token", std::move(headers)}, runtime_);
    EXPECT_TRUE(session) << (session ? "" : session.error().message());
    return session ? *session : nullptr;
  }

  std::expected<CycleResult, std::string> cycle(std::shared_ptr<HistorySession> session, std::string id = kCodebase) {
    return runtime_
        ->spawn([session, id, repo = repo_.root().string()] { return run_cycle(session, id, repo); })
        .wait()
        .value();
  }

  std::string sqlite(const std::string& sql) const {
    std::string out = sh(test_support::sqlite_peer_command(codebase_snapshot_state::state_db::database_path(base_.path()).string()) +
                         " " + shell_quote(sql));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  fs::path staging() const { return base_.path() / "codebases" / kCodebaseHyphenated / "staging"; }
  bool staging_is_empty() const { return !fs::exists(staging()) || fs::is_empty(staging()); }

  void drain() {
    while (server_.next(std::chrono::milliseconds(300))) {
    }
  }

  // The server's records up to and including the first with `call`.
  std::vector<json> records_until(const std::string& call) {
    std::vector<json> out;
    while (auto line = server_.next()) {
      out.push_back(*line);
      if ((*line)["call"] == call) break;
    }
    return out;
  }

  test_support::ScratchDir base_{"history-cycle-base"};
  test_support::ScratchDir packs_{"history-cycle-packs"};
  varno::git::testing::GitRepo repo_;
  peers::NodePeer server_{"../../../history_session/tests/peers/history_server.mjs",
                          {peers::generated_service_module().string(), packs_.path().string(), "--chunk-size", "700"}};
  std::shared_ptr<base::rt::Runtime> runtime_;
  std::string url_;
};

TEST_F(UploadCycle, UploadsEveryCommitAndMarksItDone) {
  auto session = open();
  auto result = cycle(session);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (CycleResult{true, false, std::nullopt}));

  auto records = records_until("stored");
  ASSERT_FALSE(records.empty());
  const json& create = records.front();
  ASSERT_EQ(create["call"], "create");
  EXPECT_EQ(create["codebaseUuid"], kCodebaseHyphenated);
  EXPECT_EQ(create["headers"]["authorization"], "Bearer token");
  const fs::path pack = records.back()["path"].get<std::string>();
  EXPECT_EQ(fs::file_size(pack), create["sizeBytes"].get<std::uint64_t>());
  EXPECT_EQ(sh("sha256sum " + shell_quote(pack.string())).substr(0, 64), create["sha256"]);
  int chunks = 0;
  for (const auto& r : records)
    if (r["call"] == "chunk") {
      EXPECT_EQ(r["chunkIndex"], chunks++);
    }
  EXPECT_EQ(chunks, static_cast<int>((create["sizeBytes"].get<std::uint64_t>() + 699) / 700));

  // The pack holds every commit with its trees and blobs.
  test_support::ScratchDir empty("history-cycle-check");
  sh("git init -q " + shell_quote(empty.path().string()));
  sh("git -C " + shell_quote(empty.path().string()) + " index-pack --stdin < " + shell_quote(pack.string()) + " > /dev/null");
  EXPECT_EQ(sh("git -C " + shell_quote(empty.path().string()) + " rev-list --count " + repo_.head().hex()), "3\n");
  EXPECT_EQ(sqlite("SELECT count(*), sum(done), count(batch_id) FROM h_commit"), "3|3|0");
  EXPECT_TRUE(staging_is_empty());

  // Nothing new: a cycle without a pack and without any call.
  auto again = cycle(session);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (CycleResult{true, false, std::nullopt}));
}

TEST_F(UploadCycle, FailuresBecomeResultsAndReleaseTheBatch) {
  const auto failed = [](const char* code, RetryStrategy strategy) {
    return CycleResult{false, std::nullopt, CycleFailure{code, strategy}};
  };
  auto result = cycle(open({{"X-Test-Fail-Chunk", "unauthenticated"}}));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, failed("unauthenticated", RetryStrategy::RefreshAuth));
  EXPECT_EQ(sqlite("SELECT count(*), sum(done), count(batch_id) FROM h_commit"), "3|0|0");
  EXPECT_EQ(sqlite("SELECT count(*) FROM h_checkpoint"), "0");
  EXPECT_TRUE(staging_is_empty());

  result = cycle(open({{"x-test-chunk-size", "0"}}));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, failed("invalid_server_chunk_size", RetryStrategy::Never));

  // Disposed during a chunk: aborted, released, nothing left behind.
  drain();
  auto session = open({{"x-test-stall-chunk", "3000"}});
  auto handle = runtime_->spawn([session, repo = repo_.root().string()] { return run_cycle(session, kCodebase, repo); });
  records_until("chunk");
  session->dispose();
  result = handle.wait().value();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, failed("host_aborted", RetryStrategy::Never));
  EXPECT_EQ(sqlite("SELECT count(*), sum(done), count(batch_id) FROM h_commit"), "3|0|0");
  EXPECT_TRUE(staging_is_empty());

  // Disposed before: no disk, no network.
  result = cycle(session);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, failed("session_disposed", RetryStrategy::Backoff));
}

TEST_F(UploadCycle, AnIdThatIsNoUuidRejectsAndMakesNoDirectory) {
  auto result = cycle(open(), "not-a-uuid");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "BUG: invalid codebase_uuid passed to run_cycle: invalid length: expected 32 or 36 characters, found 10");
  EXPECT_FALSE(fs::exists(base_.path() / "codebases"));
}

TEST_F(UploadCycle, SessionsOnOneServiceShareItsClient) {
  auto first = open({{"x-one", "1"}});
  auto second = HistorySession::open({base_.path().string(), "HTTP://127.0.0.1:" + url_.substr(17) + "/", "token-2",
                                      {{"x-two", "2"}}},
                                     runtime_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(first->live_state()->client, (*second)->live_state()->client);
  auto managed = HistorySession::open({base_.path().string(), url_, "token-3", {{"Authorization", "x"}}}, runtime_);
  ASSERT_FALSE(managed);
  EXPECT_EQ(managed.error().message(),
            "client setup failed: RequestHeaders rejects managed header `authorization`; see "
            "`RequestHeaders::MANAGED_NAMES` for the full list");

  ASSERT_TRUE(cycle(first));
  const json create = records_until("create").back();
  EXPECT_EQ(create["headers"]["authorization"], "Bearer token-2");
  EXPECT_EQ(create["headers"]["x-two"], "2");
  EXPECT_FALSE(create["headers"].contains("x-one"));
}

// A session's connection caches little of the state: a large history's
// cycles touch pages all over its tables, and a full cache would sit on
// top of every cycle.
TEST_F(UploadCycle, TheSessionsConnectionKeepsASmallCache) {
  auto session = open();
  ASSERT_TRUE(session);
  auto connection = session->live_state()->state->lock();
  ASSERT_TRUE(connection->execute_batch(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
      "INSERT INTO h_commit (codebase_uuid, oid, batch_id) SELECT randomblob(16), randomblob(20), 7 FROM n"));
  int used = 0, highest = 0;
  ASSERT_EQ(sqlite3_db_status(connection->handle(), SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0), SQLITE_OK);
  EXPECT_LE(used, 640 << 10);
}

}  // namespace
}  // namespace history_session
