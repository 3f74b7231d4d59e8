#include <gtest/gtest.h>

#include "codebase_snapshot_history/ignore_layers.hpp"
#include "history_test_support.hpp"

namespace codebase_snapshot_history::testing {
namespace {

TEST(HistoryRepository, PartialCloneSettingsAreRefused) {
  const std::string text = "unsupported repository: extensions.partialClone is set; the cycle does not trigger lazy fetches";
  {
    HistoryFixture f;
    f.repo.commit_all();
    f.repo.git("config core.repositoryformatversion 1");
    f.repo.git("config extensions.partialClone ''");
    auto out = f.run();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), text);
  }
  {
    HistoryFixture f;
    f.repo.commit_all();
    f.repo.git("config core.repositoryformatversion 1");
    std::ofstream(f.repo.root() / ".git/config", std::ios::app) << "[extensions]\n\tnoop = true\n"
                                                                   "[extensions]\n\tpartialClone = origin\n";
    auto out = f.run();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), text);
  }
}

TEST(HistoryRepository, ReftableInTheCommonDirectoryOfAWorktreeIsRefused) {
  HistoryFixture f;
  f.repo.commit_all();
  test_support::ScratchDir linked("history-worktree");
  const fs::path tree = linked.path() / "wt";
  f.repo.git("worktree add -q " + shell_quote(tree.string()));
  fs::create_directory(f.repo.root() / ".git/reftable");
  auto out = history::compute_cycle_blocking(tree, f.codebase, *f.state, f.base.path() / "c", {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "unsupported repository: reftable ref backend (checked " +
                                       (f.repo.root() / ".git/worktrees/wt/reftable").string() + " and " +
                                       (f.repo.root() / ".git/reftable").string() + ")");
}

TEST(HistoryRepository, ShallowCloneWarnsOnceAndPacks) {
  HistoryFixture source;
  source.repo.write("a", "1");
  source.repo.commit_all();
  source.repo.write("a", "2");
  source.repo.commit_all();
  HistoryFixture f;
  sh("rm -rf " + shell_quote(f.repo.root().string()) + " && git clone -q --depth 1 file://" +
     shell_quote(source.repo.root().string()) + " " + shell_quote(f.repo.root().string()));
  auto capture = std::make_shared<LogCapture>();
  const CycleOutput out = f.run_logged(capture);
  EXPECT_EQ(capture->count("repository is a shallow clone; commits at the shallow boundary will TTL as unreadable until "
                           "shallow-aware traversal lands"),
            1u);
  EXPECT_EQ(out.commits_packed, 1u);
  ASSERT_TRUE(out.pack);
  expect_valid_pack(*out.pack);
  // The missing parent is queued, fails to read and waits for its retry time.
  EXPECT_EQ(out.commits_failed, 1u);
  EXPECT_EQ(out.termination, CycleTermination::QueueEmpty);
  EXPECT_FALSE(out.more_pending);
}

TEST(HistoryRepository, RefsOfHeadOriginAndUpstream) {
  HistoryFixture f;
  // Unborn HEAD: empty ref list, idle output, nothing written.
  CycleOutput out = f.run_ok();
  EXPECT_FALSE(out.pack);
  EXPECT_EQ(sqlite(f.db_path(), "SELECT COUNT(*) FROM h_ref;"), "0");

  const std::string head = f.repo.commit_all().hex();
  f.repo.git("update-ref refs/remotes/origin/main " + head);
  f.repo.git("symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main");
  f.run_ok();
  EXPECT_EQ(sqlite(f.db_path(), "SELECT name FROM h_ref;"), "refs/heads/master");

  const std::string second = f.repo.commit_all("two").hex();
  f.repo.git("update-ref refs/remotes/origin/main " + head);
  f.repo.git("checkout -q --detach");
  f.run_ok();
  EXPECT_EQ(sqlite(f.db_path(), "SELECT name, lower(hex(target_oid)) FROM h_ref ORDER BY name;"),
            "HEAD|" + second + "\nrefs/remotes/origin/main|" + head);
}

TEST(HistoryErrors, DisplayTexts) {
  const snapvault::Oid id = *snapvault::Oid::from_hex(std::string(40, 'a'));
  EXPECT_EQ(CycleError(HistoryRepoError{HistoryRepoError::Kind::Open, "/x: not found"}).message(),
            "failed to open git repository: /x: not found");
  EXPECT_EQ(CycleError(HistoryRefError{HistoryRefError::Kind::Read, "HEAD", "boom"}).message(),
            "failed to read ref HEAD: boom");
  EXPECT_EQ(CycleError(HistoryRefError{HistoryRefError::Kind::Peel, "HEAD", "boom"}).message(),
            "failed to peel ref HEAD to a commit: boom");
  EXPECT_EQ(CycleError(HistoryObjectError{HistoryObjectError::Kind::Decode, ObjectKind::Tree, id.hex(),
                                          "object parsing failed"})
                .message(),
            "failed to decode tree object " + id.hex() + ": object parsing failed");
  EXPECT_EQ(CycleError(HistoryPackError::too_large(id, ObjectKind::Tree, 300000000)).message(),
            "object " + id.hex() + " (tree, 300000000 bytes) exceeds max_pack_size_bytes");
  EXPECT_EQ(CycleError(HistoryPackError::io("reading finalized pack file for SHA-256",
                                            std::error_code(EIO, std::generic_category())))
                .message(),
            "I/O error while reading finalized pack file for SHA-256: Input/output error (os error 5)");
  EXPECT_EQ(HistoryPackError::bad_filename("x").message(), "bad pack filename: x");

  UploadError upload;
  upload.kind = UploadError::Kind::InvalidServerChunkSize;
  upload.message_text = "server returned chunk_size_bytes=0 for pack p";
  EXPECT_EQ(upload.label(), "invalid_server_chunk_size");
  upload.kind = UploadError::Kind::Aborted;
  EXPECT_EQ(upload.label(), "host_aborted");
  upload.kind = UploadError::Kind::OpenPack;
  EXPECT_EQ(upload.label(), "open_pack");
  upload.kind = UploadError::Kind::Rpc;
  upload.rpc = codebase_snapshot_rpc::RpcError(codebase_snapshot_rpc::RpcError::Kind::Unavailable, "down");
  EXPECT_EQ(upload.label(), upload.rpc->label());
}

// Each layer answers as `git check-ignore --no-index` does with the same
// patterns in a .gitignore at the layer's directory.
TEST(HistoryIgnoreLayers, AgreeWithGitCheckIgnore) {
  GitRepo repo;
  repo.write(".gitignore", std::string(BUILTIN_HISTORY_IGNORE));
  const std::vector<std::pair<std::string, bool>> paths{
      {".env", false},          {".env.production", false},  {"src/.env.local", false}, {"a/node_modules", true},
      {"node_modules", true},   {"x/y.tar.gz", false},       {"pkg.zip", false},        {"main.c", false},
      {".dorvil/keys", false},  {"deep/.venv", true},        {"notes.txt", false},      {"lib.so", false},
      {"data.parquet", false},  {".DS_Store", false},        {".DS_Store", true},       {"src/.git", true}};
  EXPECT_EQ(BUILTIN_HISTORY_IGNORE.size(), 678u);
  for (const auto& [path, is_dir] : paths) {
    if (is_dir) fs::create_directories(repo.root() / path);
    const bool git_says = !repo.git("check-ignore --no-index -q " + shell_quote(path) + " && echo yes", true).empty();
    EXPECT_EQ(ignore_layers_match({}, path, is_dir), git_says) << path;
  }

  // A nested layer: its own patterns relative to its directory, a negation
  // re-admitting what the built-in list drops.
  GitRepo nested;
  nested.write("logs/.gitignore", "*.log\n!keep.zip\n/rooted.txt\n");
  nested.write(".gitignore", std::string(BUILTIN_HISTORY_IGNORE));
  std::vector<IgnoreLayer> layers{IgnoreLayer::parse("*.log\n!keep.zip\n/rooted.txt\n", "logs/", std::nullopt)};
  for (const std::string path : {"logs/a.log", "logs/deep/b.log", "root.log", "logs/keep.zip", "other.zip",
                                 "logs/rooted.txt", "logs/deep/rooted.txt"}) {
    const bool git_says = !nested.git("check-ignore --no-index -q " + shell_quote(path) + " && echo yes", true).empty();
    EXPECT_EQ(ignore_layers_match(layers, path, false), git_says) << path;
  }
}

}  // namespace
}  // namespace codebase_snapshot_history::testing
