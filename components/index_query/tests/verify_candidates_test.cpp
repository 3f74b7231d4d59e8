#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "test_support/rg_peer.hpp"
#include "index_query/verify_candidates.hpp"
#include "index_query/search_matcher.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::CollectingTarget;

class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "varno-cand-XXXXXX").string();
    root_ = mkdtemp(tmpl.data());
    testing::write_file(root_ / "a.txt", "needle one\n");
    testing::write_file(root_ / "src/b.txt", "no\nneedle two\n");
    testing::write_file(root_ / "src/deep/c.txt", "needle three\n");
    testing::write_file(root_ / "skip.log", "needle four\n");
    paths_ = {"a.txt", "src/b.txt", "src/deep/c.txt", "skip.log", "gone.txt"};
  }
  void TearDown() override { fs::remove_all(root_); }

  struct Paths : CandidatePaths {
    std::vector<std::string> paths;
    std::optional<std::string> document_path(DocId id) const override {
      if (id >= paths.size()) return std::nullopt;
      return paths[id];
    }
  };

  // The indexed commit: "gone.txt" exists only there.
  struct Blobs : BlobSource {
    std::map<std::string, std::string> blobs;
    struct Handle : BlobHandle {
      const std::map<std::string, std::string>* blobs;
      std::optional<std::string> read_blob_at(const std::string& p) override {
        auto it = blobs->find(p);
        if (it == blobs->end()) return std::nullopt;
        return it->second;
      }
    };
    std::unique_ptr<BlobHandle> open_for_thread() const override {
      auto h = std::make_unique<Handle>();
      h->blobs = &blobs;
      return h;
    }
  };

  struct NoLogs : CandidateFilter {
    bool skips(const std::string& p) const override { return p.ends_with(".log"); }
  };

  std::vector<testing::Rec> run(SearchContext context, std::vector<DocId> ids, std::uint64_t threads = 4,
                                std::uint64_t limit = UINT64_MAX, const std::string& pattern = "needle") {
    QueryOptions o;
    auto matcher = build_search_matcher(pattern, o);
    EXPECT_TRUE(matcher);
    CollectingTarget target(false, limit);
    context.matcher = &*matcher;
    context.sink.target = &target;
    context.root = root_;
    Paths paths;
    paths.paths = paths_;
    std::size_t next = 0;
    tbb::task_arena pool(4);
    verify_candidates([&]() -> std::optional<DocId> {
      if (next >= ids.size()) return std::nullopt;
      return ids[next++];
    }, paths, context, threads, pool);
    return target.records();
  }

  std::vector<std::string> paths_of(const std::vector<testing::Rec>& recs) {
    std::vector<std::string> out;
    for (auto& r : recs) out.push_back(r.path);
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  std::vector<std::string> paths_;
  Blobs blobs_;
};

TEST_F(Fixture, WorktreeFilesThenBlobsWithFullPaths) {
  blobs_.blobs["gone.txt"] = "needle five\n";
  SearchContext ctx;
  ctx.repository = &blobs_;
  auto recs = run(ctx, {0, 1, 2, 3, 4, 99});
  EXPECT_EQ(paths_of(recs), (std::vector<std::string>{(root_ / "a.txt").string(), (root_ / "gone.txt").string(),
                                                       (root_ / "skip.log").string(), (root_ / "src/b.txt").string(),
                                                       (root_ / "src/deep/c.txt").string()}));
  // Without a repository a missing file is skipped.
  recs = run(SearchContext{}, {4});
  EXPECT_TRUE(recs.empty());
}

TEST_F(Fixture, BareModeReadsTheCommitOnly) {
  blobs_.blobs["a.txt"] = "old needle\n";
  SearchContext ctx;
  ctx.bare = true;
  ctx.repository = &blobs_;
  auto recs = run(ctx, {0, 1});
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].path, "a.txt");  // relative in bare mode
  EXPECT_EQ(recs[0].lines, "old needle\n");
}

TEST_F(Fixture, FiltersAndSubPath) {
  NoLogs filter;
  SearchContext ctx;
  ctx.filter = &filter;
  ctx.sub_path = root_ / "src";
  auto recs = run(ctx, {0, 1, 2, 3});
  EXPECT_EQ(paths_of(recs),
            (std::vector<std::string>{(root_ / "src/b.txt").string(), (root_ / "src/deep/c.txt").string()}));
  EXPECT_EQ(recs.size(), 2u);
  EXPECT_TRUE(path_is_under(root_ / "src/b.txt", root_ / "src/"));
  EXPECT_FALSE(path_is_under(root_ / "srcx/b.txt", root_ / "src"));
}

TEST_F(Fixture, SpecialFilesAreSkippedWithoutBlocking) {
  fs::remove(root_ / "a.txt");
  ASSERT_EQ(mkfifo((root_ / "a.txt").c_str(), 0600), 0);
  fs::remove(root_ / "src/b.txt");
  fs::create_symlink("/dev/zero", root_ / "src/b.txt");
  auto recs = run(SearchContext{}, {0, 1, 2});
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].path, (root_ / "src/deep/c.txt").string());
}

// A link is searched by its own text, as the index holds it; it is never
// followed, neither at the end of the path nor on the way.
TEST_F(Fixture, LinksAreSearchedByTheirTextAndNeverFollowed) {
  const fs::path outside = root_.string() + "-outside";
  testing::write_file(outside / "secret.txt", "needle outside\n");
  fs::create_symlink("a.txt", root_ / "link");
  fs::create_symlink(outside / "secret.txt", root_ / "out");
  fs::create_symlink(outside, root_ / "dir-link");
  paths_ = {"link", "out", "dir-link/secret.txt"};
  blobs_.blobs["dir-link/secret.txt"] = "needle from the commit\n";
  SearchContext ctx;
  ctx.repository = &blobs_;
  struct Case {
    const char* pattern;
    std::vector<std::pair<std::string, std::string>> want;  // path below the root, line
  };
  const Case cases[] = {
      {"needle", {{"dir-link/secret.txt", "needle from the commit\n"}}},
      {"a.txt", {{"link", "a.txt"}}},
      {"secret", {{"out", (outside / "secret.txt").string()}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const testing::Rec& r : run(ctx, {0, 1, 2}, 1, UINT64_MAX, c.pattern))
      got.emplace_back(fs::path(r.path).lexically_relative(root_).string(), r.lines);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.pattern;
  }
  fs::remove_all(outside);
}

TEST_F(Fixture, OneWorkerKeepsDocumentOrderAndFullCollectionStops) {
  auto recs = run(SearchContext{}, {2, 0, 1}, 1);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].path, (root_ / "src/deep/c.txt").string());
  EXPECT_EQ(recs[1].path, (root_ / "a.txt").string());
  // A limit of one submatch: the first file fills it, nothing else is searched.
  recs = run(SearchContext{}, {2, 0, 1}, 1, 1);
  EXPECT_EQ(recs.size(), 1u);
}

// A real repository: the file deleted from the worktree is searched from its
// blob at the indexed commit, and its records carry the full path.
TEST_F(Fixture, DeletedFileSearchedFromGitBlob) {
  std::string q = testing::shell_quote(root_.string());
  testing::run_command("cd " + q + " && git init -q . && git add -A && git -c user.name=t -c user.email=t@t "
                       "commit -qm init && rm src/b.txt");
  std::string head = testing::run_command("git -C " + q + " rev-parse HEAD");
  auto commit = git::Oid::from_hex(head.substr(0, 40));
  ASSERT_TRUE(commit);
  GitBlobSource source(nullptr, root_, *commit);
  SearchContext ctx;
  ctx.repository = &source;
  auto recs = run(ctx, {1});
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].path, (root_ / "src/b.txt").string());
  EXPECT_EQ(recs[0].line_number, 2u);
  // Bare mode reads the same blob and reports the relative path; a path the
  // commit lacks yields nothing.
  ctx.bare = true;
  recs = run(ctx, {1, 4});
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].path, "src/b.txt");
}

TEST(SearchMatcher, Errors) {
  QueryOptions literal;
  QueryOptions pattern;
  pattern.literal = false;
  for (const QueryOptions& o : {literal, pattern}) {
    auto m = build_search_matcher("a\nb", o);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, "the literal '\"\\n\"' is not allowed in a regex");
  }
  auto m = build_search_matcher("a\\nb", pattern);
  ASSERT_FALSE(m);
  auto bad = build_search_matcher("(foo", pattern);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "regex parse error:\n    (foo\n    ^\nerror: unclosed group");
  // Counted repetition beyond RE2's limit still works; a program too large fails.
  auto big = build_search_matcher("a{1001}", pattern);
  ASSERT_TRUE(big);
  std::string many(1001, 'a');
  EXPECT_FALSE(big->find("xx\n" + std::string(1000, 'a'), 0));
  auto found = big->find("xx\nb" + many + "\n", 0);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->start, 4u);
  auto huge = build_search_matcher("a{100000}{100}", pattern);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message, "Compiled regex exceeds size limit of 104857600 bytes.");
  // A literal query a.b matches only itself.
  auto lit = build_search_matcher("a.b", literal);
  auto re = build_search_matcher("a.b", pattern);
  ASSERT_TRUE(lit && re);
  EXPECT_FALSE(lit->find("axb", 0));
  EXPECT_TRUE(lit->find("a.b", 0));
  EXPECT_TRUE(re->find("axb", 0));
}

}  // namespace
}  // namespace varno

namespace varno {
namespace {

// A worker that fails must not leave the caller with a partial result that
// looks complete.
TEST(VerifyCandidatesFailure, AWorkerFailureIsReturned) {
  struct ThrowingPaths : CandidatePaths {
    std::optional<std::string> document_path(DocId) const override { throw std::runtime_error("paths unreadable"); }
  };
  QueryOptions options;
  auto matcher = build_search_matcher("needle", options);
  ASSERT_TRUE(matcher);
  testing::CollectingTarget target(false, UINT64_MAX);
  SearchContext context;
  context.matcher = &*matcher;
  context.sink.target = &target;
  context.root = std::filesystem::temp_directory_path();
  ThrowingPaths paths;
  for (std::uint64_t threads : {1u, 4u}) {
    tbb::task_arena pool(4);
    std::vector<DocId> ids(100);
    std::size_t next = 0;
    auto result = verify_candidates(
        [&]() -> std::optional<DocId> {
          if (next >= ids.size()) return std::nullopt;
          return static_cast<DocId>(next++);
        },
        paths, context, threads, pool);
    ASSERT_FALSE(result) << threads;
    EXPECT_EQ(result.error(), "paths unreadable");
  }
}

}  // namespace
}  // namespace varno
