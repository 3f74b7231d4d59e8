#include "snapvault/engine/snapshot_commit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "test_support.hpp"

namespace snapvault {
namespace {

using test::quote;
using test::ScratchDir;
using test::sh;
using test::trim;

namespace fs = std::filesystem;

// A bare store, a secondary index and blobs written with git itself.
class CommitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = dir_.path() / "store";
    ASSERT_EQ(sh("git init -q --bare " + quote(store_.string())).status, 0);
    auto repo = ShadowRepo::open(store_);
    ASSERT_TRUE(repo.has_value());
    repo_.emplace(std::move(*repo));
    index_.emplace(SecondaryIndex::fresh(store_ / "secondary-index"));
  }

  std::string git(const std::string& args) {
    return trim(sh("git --git-dir=" + quote(store_.string()) + " " + args).out);
  }
  Oid blob(const std::string& content) {
    test::write_file(dir_.path() / "blob", content);
    return *Oid::from_hex(git("hash-object -w " + quote((dir_.path() / "blob").string())));
  }
  // Sets `path` in the index (appending when new) with a blob of `content`.
  void put(const std::string& path, const std::string& content, std::uint32_t mode = 0100644) {
    set(path, blob(content), mode);
  }
  void set(const std::string& path, const Oid& id, std::uint32_t mode) {
    if (auto at = index_->find(path)) {
      auto& e = index_->state().entries[*at];
      e.id = id;
      e.mode = mode;
      e.flags &= ~index::kEntryRemoved;
      return;
    }
    index::IndexEntry e;
    e.id = id;
    e.mode = mode;
    index_->append(e, path);
    index_->sort();
  }
  void drop(const std::string& path) {
    index_->state().entries[*index_->find(path)].flags |= index::kEntryRemoved;
  }
  Result<CommitOutcome> commit(std::vector<std::string> dirty, bool force = false, bool write_index = true) {
    CommitInput input{*repo_, *index_, ignore_, std::string(kSnapshotRefPrefix), options_, std::move(dirty),
                      force, write_index, &location_, nullptr};
    return commit_snapshot(std::move(input));
  }

  ScratchDir dir_;
  fs::path store_;
  std::optional<ShadowRepo> repo_;
  std::optional<SecondaryIndex> index_;
  SnapshotIgnoreConfig ignore_;
  SnapshotOptions options_;
  std::optional<ErrorLocation> location_;
};

TEST_F(CommitFixture, FirstAndReusedCommitsGitAccepts) {
  put("a.txt", "a");
  put("dir/run.sh", "#!/bin/sh\n", 0100755);
  put("dir/link", "a.txt", 0120000);
  // Names around the directory "dir", which sorts as "dir/": between "dir.txt" and "dir0".
  for (const char* name : {"dir-a", "dir.txt", "dir0"}) put(name, name);
  put(".git/HEAD", "ref: refs/heads/main\n");
  set("sub", *Oid::from_hex(std::string(40, '1')), 0160000);
  auto first = commit({});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->tree_strategy, TreeStrategy::Full);
  EXPECT_TRUE(first->index_written);
  EXPECT_EQ(git("rev-parse refs/dorvil/snapshots/head"), first->commit_id.hex());
  const std::string listed = git("ls-tree -r " + first->tree_id.hex());
  EXPECT_NE(listed.find("100755 blob "), std::string::npos);
  EXPECT_NE(listed.find("120000 blob "), std::string::npos);
  EXPECT_NE(listed.find("160000 commit 1111111111111111111111111111111111111111\tsub"), std::string::npos);
  EXPECT_NE(listed.find("\t.git/HEAD"), std::string::npos);

  // The commit has no parent, and git re-hashes it to the same id.
  const std::string text = git("cat-file commit " + first->commit_id.hex());
  EXPECT_EQ(text.find("parent "), std::string::npos);
  EXPECT_NE(text.find("author dorvil <> "), std::string::npos);
  EXPECT_EQ(trim(text.substr(text.find("\n\n") + 2)), "dorvil-snapshot");
  EXPECT_EQ(git("cat-file commit " + first->commit_id.hex() + " | git hash-object -t commit --stdin"),
            first->commit_id.hex());

  // The index written agrees with the tree, for git as well.
  fs::copy_file(index_->path(), dir_.path() / "index-copy");
  EXPECT_EQ(trim(sh("GIT_INDEX_FILE=" + quote((dir_.path() / "index-copy").string()) + " git --git-dir=" +
                    quote(store_.string()) + " write-tree")
                     .out),
            first->tree_id.hex());

  auto second = commit({});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->tree_strategy, TreeStrategy::Reused);
  EXPECT_EQ(second->tree_id, first->tree_id);
  EXPECT_EQ(git("rev-parse " + second->commit_id.hex() + "^"), first->commit_id.hex());

  // fsck over a copy made into an ordinary repository (the gitlink's commit
  // is not expected to exist).
  const fs::path copy = dir_.path() / "copy.git";
  ASSERT_EQ(sh("git init -q --bare " + quote(copy.string())).status, 0);
  test::write_file(copy / "objects/info/alternates", (store_ / "objects").string() + "\n");
  sh("git --git-dir=" + quote(copy.string()) + " update-ref refs/heads/main " + second->commit_id.hex());
  auto fsck = sh("git --git-dir=" + quote(copy.string()) +
                     " -c fsck.hasDotgit=ignore fsck --full --strict --no-dangling 2>&1",
                 false);
  EXPECT_EQ(fsck.status, 0) << fsck.out;
}

TEST_F(CommitFixture, IncrementalEditsEndOnTheFullTree) {
  put("a", "file a");
  put("d/x", "x");
  put("d/e/y", "y");
  put("keep/z", "z");
  put("odd", "x", 0100600);  // not a tree mode: left out
  auto start = commit({});
  ASSERT_TRUE(start.has_value());
  EXPECT_EQ(git("ls-tree -r --name-only " + start->tree_id.hex()), "a\nd/e/y\nd/x\nkeep/z");
  drop("odd");

  // "a" becomes a directory, the last file of "d/e" goes, a missing path and
  // a repeated one are harmless, "keep" is untouched.
  drop("a");
  put("a/b", "now a dir");
  drop("d/e/y");
  put("d/x", "x2");
  auto incremental = commit({"a/b", "a", "d/e/y", "d/x", "d/x", "not/there"});
  ASSERT_TRUE(incremental.has_value()) << incremental.error().message();
  EXPECT_EQ(incremental->tree_strategy, TreeStrategy::Incremental);
  EXPECT_EQ(incremental->tree_upserts, 3u);
  EXPECT_EQ(incremental->tree_removals, 2u);
  EXPECT_EQ(git("ls-tree -r --name-only " + incremental->tree_id.hex()), "a/b\nd/x\nkeep/z");

  auto full = commit({}, /*force=*/true);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->tree_strategy, TreeStrategy::Full);
  EXPECT_EQ(full->tree_id, incremental->tree_id);

  // Every entry removed: the empty tree.
  for (const auto& p : {"a/b", "d/x", "keep/z"}) drop(p);
  auto empty = commit({"a/b", "d/x", "keep/z"});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->tree_id.hex(), "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  EXPECT_EQ(index_->size(), 0u);
}

// Random edit sequences: the incremental tree equals a full rebuild each time.
TEST_F(CommitFixture, RandomEditsMatchFullRebuilds) {
  std::mt19937 random(27);
  const std::vector<std::string> names = {"a", "b", "a/b", "a/c", "b/c/d", "e", "a-b", "a.b", "e/f/g"};
  ASSERT_TRUE(commit({}).has_value());
  for (int round = 0; round < 12; ++round) {
    std::vector<std::string> dirty;
    for (int k = 0; k < 3; ++k) {
      const std::string& p = names[random() % names.size()];
      // Keep the index a valid worktree: no file where another needs a directory.
      bool conflict = false;
      for (const auto& e : index_->state().entries) {
        if (e.removed()) continue;
        const std::string other(index_->state().path_of(e));
        if (other != p && (other.starts_with(p + "/") || p.starts_with(other + "/"))) conflict = true;
      }
      if (index_->find(p) && !index_->state().entries[*index_->find(p)].removed() && random() % 2) {
        drop(p);
      } else if (!conflict) {
        put(p, "v" + std::to_string(random()));
      } else {
        continue;
      }
      dirty.push_back(p);
    }
    auto step = commit(dirty);
    ASSERT_TRUE(step.has_value()) << step.error().message();
    auto rebuilt = build_tree(*repo_, *index_, std::nullopt, {}, true);
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(step->tree_id, rebuilt->tree_id) << "round " << round;
  }
}

// A metadata object that moves the ref behind the writer's back, between
// the head read and the compare-and-swap.
class RacingMetadata final : public CommitMetadata {
 public:
  explicit RacingMetadata(std::string command) : command_(std::move(command)) {}
  std::string render_message(std::string_view blob, std::chrono::nanoseconds) const override {
    sh(command_);
    return "dorvil-snapshot\n\n" + std::string(blob);
  }

 private:
  std::string command_;
};

TEST_F(CommitFixture, LostCompareAndSwapLeavesTheRef) {
  put("a", "a");
  auto first = commit({});
  ASSERT_TRUE(first.has_value());
  auto other = *Oid::from_hex(git("commit-tree -m other " + first->tree_id.hex()));
  options_.message = CommitMessage::metadata(std::make_shared<RacingMetadata>(
      "git --git-dir=" + quote(store_.string()) + " update-ref refs/dorvil/snapshots/head " + other.hex()));
  auto lost = commit({"a"}, true);
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().message(), "concurrent update to reference refs/dorvil/snapshots/head");
  EXPECT_EQ(git("rev-parse refs/dorvil/snapshots/head"), other.hex());
  EXPECT_TRUE(location_.has_value());
}

TEST_F(CommitFixture, MetadataMessageStoresTheIgnoreBlob) {
  ignore_.extra_patterns = {"a", "b/"};
  ignore_.use_git_ignores = false;
  options_.message = CommitMessage::metadata(std::make_shared<RacingMetadata>("true"));
  put("a", "a");
  auto made = commit({});
  ASSERT_TRUE(made.has_value());
  const std::string message = git("log -1 --format=%B " + made->commit_id.hex());
  const std::string blob_id = message.substr(message.rfind('\n') + 1);
  const std::string blob = sh("git --git-dir=" + quote(store_.string()) + " cat-file blob " + blob_id).out;
  EXPECT_EQ(blob, ignore_config_text(ignore_));
  EXPECT_TRUE(blob.starts_with("# snapvault ignore config\n# respect_git: false\n\n# --- built-in defaults ---\n.env*\n"));
  EXPECT_TRUE(blob.ends_with(".dorvil/keys\n\n# --- extra patterns ---\na\nb/\n"));
  EXPECT_EQ(ignore::BUILTIN_IGNORE_PATTERNS.size(), 678u);
  EXPECT_EQ(std::count(ignore::BUILTIN_IGNORE_PATTERNS.begin(), ignore::BUILTIN_IGNORE_PATTERNS.end(), '\n'), 82);
  EXPECT_TRUE(ignore_config_text({}).ends_with(".dorvil/keys\n"));
}

TEST_F(CommitFixture, IndexWriteFailureAfterTheRefMoved) {
  put("a", "a");
  test::write_file(store_ / "secondary-index.lock", "");
  auto failed = commit({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "failed to write index at " + index_->path().string());
  EXPECT_FALSE(git("rev-parse refs/dorvil/snapshots/head").empty());
}

TEST(Signature, OffsetsAndBadNames) {
  EXPECT_EQ(format_signature("dorvil", "", 1700000000, 19800), "dorvil <> 1700000000 +0530");
  EXPECT_EQ(format_signature("dorvil", "", 1700000000, -12600), "dorvil <> 1700000000 -0330");
  EXPECT_EQ(format_signature("n", "e@x", 5, 0), "n <e@x> 5 +0000");
  const char* saved = std::getenv("TZ");
  const std::string restore = saved ? saved : "";
  for (auto [zone, offset] : {std::pair{"Asia/Kolkata", 19800}, std::pair{"America/St_Johns", -12600}}) {
    ::setenv("TZ", zone, 1);
    ::tzset();
    EXPECT_EQ(local_utc_offset(1700000000), offset) << zone;  // November: St John's standard time
  }
  if (saved) ::setenv("TZ", restore.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
  auto bad = encode_commit(Oid{}, std::nullopt, "x", "m", "a<b", "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("failed to write object: "));
}

}  // namespace
}  // namespace snapvault
