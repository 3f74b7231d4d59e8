#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <set>

#include "test_support/index_test_util.hpp"
#include "index_build/build_reply.hpp"
#include "git_access/git_repository.hpp"
#include "ngram_index/index_dir.hpp"
#include "git_access/repo_access.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::sha;
using test::write_file;

void make_complete(const fs::path& dir, std::string_view metadata = R"({"version":4,"git_revision":12})") {
  write_file(dir / "index.bin", "x");
  write_file(dir / "postings.bin", "");
  write_file(dir / "metadata.json", metadata);
}

TEST(IndexDir, MetadataFileIsCompactJson) {
  IndexMetadataFile f;
  EXPECT_EQ(f.to_json(), R"({"version":4,"git_revision":0})");
  EXPECT_EQ(f.to_json().size(), 30u);
  f.git_revision = 18446744073709551615ull;
  EXPECT_EQ(IndexMetadataFile::parse(f.to_json())->git_revision, 18446744073709551615ull);
}

TEST(IndexDir, CompletenessTest) {
  ScratchDir scratch;
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"version":4,"git_revision":12})", true},
      {R"({"git_revision":12,"version":4,"extra":{"a":[1,2]},"more":[null]})", true},
      {R"({"version":3,"git_revision":12})", false},
      {R"({"version":4,"git_revision":"12"})", false},
      {R"({"version":4,"git_revision":-1})", false},
      {R"({"version":4,"git_revision":1.5})", false},
      {R"({"version":4})", false},
      {R"({"version":4.0,"git_revision":1})", false},
      {R"({"version":4294967300,"git_revision":1})", false},
      {R"([4,12])", false},
      {"{\"version\":4,\"git_revision\":1}\xFF", false},
      {"", false},
  };
  int i = 0;
  for (const auto& [json, complete] : cases) {
    const CommitSha commit = sha(static_cast<std::uint8_t>(++i));
    DiskIndexPath path(scratch.path(), commit);
    make_complete(path.index_dir(), json);
    auto info = path.stat_complete_index();
    EXPECT_EQ(info.has_value(), complete) << json;
    if (info) {
      EXPECT_EQ(info->metadata_file.git_revision, 12u);
      EXPECT_GT(info->created.time_since_epoch().count(), 0);
      EXPECT_GT(info->accessed.time_since_epoch().count(), 0);
    }
  }
  // index.bin as a directory; postings.bin missing.
  DiskIndexPath dir_index(scratch.path(), sha(0xA0));
  make_complete(dir_index.index_dir());
  fs::remove(dir_index.index_dir() / "index.bin");
  fs::create_directory(dir_index.index_dir() / "index.bin");
  EXPECT_FALSE(dir_index.stat_complete_index());
  DiskIndexPath no_postings(scratch.path(), sha(0xA1));
  make_complete(no_postings.index_dir());
  fs::remove(no_postings.index_dir() / "postings.bin");
  EXPECT_FALSE(no_postings.stat_complete_index());
  // metadata.json as a FIFO nobody writes: refused at once, never waited on.
  DiskIndexPath fifo_metadata(scratch.path(), sha(0xA2));
  make_complete(fifo_metadata.index_dir());
  fs::remove(fifo_metadata.index_dir() / "metadata.json");
  ASSERT_EQ(::mkfifo((fifo_metadata.index_dir() / "metadata.json").c_str(), 0600), 0);
  EXPECT_FALSE(fifo_metadata.stat_complete_index());
}

TEST(IndexDir, StagingNamesAndActiveDirectory) {
  ScratchDir scratch;
  const fs::path cache = scratch.path() / "nested" / "cache";
  auto staged = DiskIndexPath::new_staging(cache, sha(0xAB));
  ASSERT_TRUE(staged) << staged.error().to_string();
  const std::string name = staged->staging_dir()->filename().string();
  const std::regex pattern(std::string("(ab){20}") + R"(\.staging\.)" +
                           std::to_string(::getpid()) + R"(\.[0-9a-f]{1,16})");
  EXPECT_TRUE(std::regex_match(name, pattern)) << name;
  EXPECT_TRUE(fs::is_directory(*staged->staging_dir()));
  EXPECT_EQ(staged->staging_dir()->parent_path(), cache);
  EXPECT_EQ(staged->index_dir(), cache / to_hex(sha(0xAB)));
  EXPECT_EQ(staged->active_dir(), *staged->staging_dir());
  EXPECT_EQ(staged->metadata_path(), *staged->staging_dir() / "metadata.json");
  EXPECT_EQ(staged->name(), to_hex(sha(0xAB)));
  EXPECT_EQ(staged->cache_dir(), cache);
  // The completeness test looks at the staging directory, not index_dir.
  make_complete(staged->index_dir());
  EXPECT_FALSE(staged->stat_complete_index());
  make_complete(*staged->staging_dir());
  EXPECT_TRUE(staged->stat_complete_index());

  auto again = DiskIndexPath::new_staging(cache, sha(0xAB));
  ASSERT_TRUE(again);
  EXPECT_NE(*again->staging_dir(), *staged->staging_dir());
  EXPECT_EQ(DiskIndexPath(cache, sha(1)).debug_string(),
            "DiskIndexPath { index_dir: \"" + (cache / to_hex(sha(1))).string() +
                "\", staging_dir: None }");
  EXPECT_EQ(again->debug_string(), "DiskIndexPath { index_dir: \"" + again->index_dir().string() +
                                       "\", staging_dir: Some(\"" +
                                       again->staging_dir()->string() + "\") }");
}

TEST(IndexDir, PlainFinalisation) {
  ScratchDir scratch;
  // Into an empty place.
  auto staged = DiskIndexPath::new_staging(scratch.path(), sha(1));
  make_complete(*staged->staging_dir());
  auto done = finalize_staging(std::move(*staged));
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->staging_dir());
  EXPECT_TRUE(done->stat_complete_index());

  // Onto an existing non-empty index: kept, staging removed, success.
  auto loser = DiskIndexPath::new_staging(scratch.path(), sha(1));
  const fs::path loser_dir = *loser->staging_dir();
  write_file(loser_dir / "index.bin", "other");
  auto kept = finalize_staging(std::move(*loser));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(fs::exists(loser_dir));
  EXPECT_EQ(test::read_file(kept->index_dir() / "index.bin"), "x");

  // An empty directory in the way is simply replaced.
  fs::create_directories(scratch.path() / to_hex(sha(2)));
  auto staged2 = DiskIndexPath::new_staging(scratch.path(), sha(2));
  make_complete(*staged2->staging_dir());
  auto done2 = finalize_staging(std::move(*staged2));
  ASSERT_TRUE(done2);
  EXPECT_TRUE(done2->stat_complete_index());

  // No staging directory at all: an error, not a crash.
  auto none = finalize_staging(DiskIndexPath(scratch.path(), sha(3)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "finalize_staging called without staging directory");

  // Rename failing with nothing at the target: the rename error, staging gone.
  auto vanished = DiskIndexPath::new_staging(scratch.path(), sha(4));
  fs::remove_all(*vanished->staging_dir());
  auto failed = finalize_staging(std::move(*vanished));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), std::errc::no_such_file_or_directory);
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(IndexDir, ReplacingFinalisation) {
  ScratchDir scratch;
  const std::string hex = to_hex(sha(7));
  // Nothing to replace: no aside directory is made.
  auto first = DiskIndexPath::new_staging(scratch.path(), sha(7));
  make_complete(*first->staging_dir(), R"({"version":4,"git_revision":1})");
  auto done = std::move(*first).finalize_staging_replacing();
  ASSERT_TRUE(done);
  EXPECT_EQ(entries(scratch.path()), std::set<std::string>{hex});

  // Replacing an existing index: new content in place, old one gone.
  auto second = DiskIndexPath::new_staging(scratch.path(), sha(7));
  make_complete(*second->staging_dir(), R"({"version":4,"git_revision":2})");
  done = std::move(*second).finalize_staging_replacing();
  ASSERT_TRUE(done);
  EXPECT_EQ(entries(scratch.path()), std::set<std::string>{hex});
  EXPECT_EQ(done->stat_complete_index()->metadata_file.git_revision, 2u);

  // The move into place fails: the previous index is put back.
  auto third = DiskIndexPath::new_staging(scratch.path(), sha(7));
  fs::remove_all(*third->staging_dir());
  auto failed = std::move(*third).finalize_staging_replacing();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "move the replacing index into place");
  EXPECT_EQ(entries(scratch.path()), std::set<std::string>{hex});
  EXPECT_EQ(DiskIndexPath(scratch.path(), sha(7)).stat_complete_index()->metadata_file.git_revision,
            2u);
}

TEST(IndexDir, ListingAndRemoval) {
  ScratchDir scratch;
  const fs::path cache = scratch.path();
  make_complete(cache / to_hex(sha(0x11)));
  std::string upper = to_hex(sha(0xAB));
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  fs::create_directories(cache / upper);  // incomplete, still listed
  write_file(cache / to_hex(sha(0x22)), "a file named like a commit");
  fs::create_directories(cache / std::string(39, 'a'));
  fs::create_directories(cache / std::string(41, 'a'));
  fs::create_directories(cache / (to_hex(sha(0x33)) + ".staging.1.ff"));
  fs::create_directories(cache / (std::string(39, 'a') + "g"));
  fs::create_directory_symlink(cache / to_hex(sha(0x11)), cache / to_hex(sha(0x44)));

  auto listed = list_disk_indexes(cache);
  std::map<std::string, bool> got;
  for (auto& [path, info] : listed) {
    EXPECT_FALSE(path.staging_dir());
    got[path.name()] = info.has_value();
  }
  EXPECT_EQ(got, (std::map<std::string, bool>{{to_hex(sha(0x11)), true}, {upper, false}}));
  EXPECT_TRUE(list_disk_indexes(cache / "missing").empty());

  auto removed = DiskIndexPath(cache, sha(0x11)).remove();
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, cache / to_hex(sha(0x11)));
  EXPECT_FALSE(fs::exists(*removed));
  EXPECT_FALSE(DiskIndexPath(cache, sha(0x55)).remove());
}

TEST(IndexDir, CommitCountMatchesGitRevList) {
  ScratchDir scratch;
  const fs::path repo = scratch.path() / "repo";
  const std::string git = "git -C " + repo.string() + " -c user.name=t -c user.email=t@t ";
  test::run("git init -q -b main " + repo.string());
  for (int i = 0; i < 5; ++i) test::run(git + "commit -q --allow-empty -m m" + std::to_string(i));
  test::run(git + "checkout -q -b side HEAD~3");
  for (int i = 0; i < 4; ++i) test::run(git + "commit -q --allow-empty -m s" + std::to_string(i));
  test::run(git + "checkout -q main");
  test::run(git + "merge -q --no-ff -m merge side");
  test::run(git + "commit -q --allow-empty -m after");

  git::ensure_git_library();
  git_repository* handle = nullptr;
  ASSERT_EQ(git_repository_open(&handle, repo.c_str()), 0);
  for (const std::string rev : {"HEAD", "HEAD~1", "HEAD~1^2", "side~2"}) {
    const std::string hex = test::run(git + "rev-parse " + rev);
    const auto expected = std::stoull(test::run(git + "rev-list --count " + rev));
    auto count = git::count_commits_from(*handle, *commit_sha_from_hex(hex));
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, expected) << rev;
  }
  git_repository_free(handle);
}

TEST(BuildReply, WritesAndReads) {
  BuildReply ok;
  ok.success.emplace(42, "/tmp/cache/\"q\"");
  EXPECT_EQ(ok.to_json(), R"({"success":[42,"/tmp/cache/\"q\""],"error":null})");
  BuildReply failed;
  failed.error = "bad\nthing";
  EXPECT_EQ(failed.to_json(), R"({"success":null,"error":"bad\nthing"})");

  struct Case {
    std::string text;
    bool parses;
    bool success;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {R"({"error":"boom"})", true, false, "boom"},
      {R"({"success":[1,"/p"],"error":null,"other":{"x":[1]}})", true, true, std::nullopt},
      {R"({})", true, false, std::nullopt},
      {R"({"success":[1,"/p"],"error":"both"})", true, true, "both"},
      {R"({"success":[1,"/p",3]})", false, false, std::nullopt},
      {R"({"success":[1]})", false, false, std::nullopt},
      {R"({"success":["1","/p"]})", false, false, std::nullopt},
      {R"({"success":[-1,"/p"]})", false, false, std::nullopt},
      {R"({"success":[1.5,"/p"]})", false, false, std::nullopt},
      {R"({"success":[1,2]})", false, false, std::nullopt},
      {R"({"success":{"a":1}})", false, false, std::nullopt},
      {R"({"error":5})", false, false, std::nullopt},
      {R"([1])", false, false, std::nullopt},
      {"not json", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = BuildReply::parse(c.text);
    ASSERT_EQ(r.has_value(), c.parses) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->success.has_value(), c.success) << c.text;
    EXPECT_EQ(r->error, c.error) << c.text;
  }
  auto round = BuildReply::parse(ok.to_json());
  ASSERT_TRUE(round);
  EXPECT_EQ(round->success, ok.success);
}

}  // namespace
}  // namespace varno
