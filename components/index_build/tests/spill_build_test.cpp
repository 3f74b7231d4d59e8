// The memory-bounded build over real git repositories: spilled and unspilled
// builds agree, submodules, failures, and no spill directory left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

#include "test_support/git_fixture.hpp"
#include "ngram_index/disk_index.hpp"
#include "git_access/repo_access.hpp"
#include "index_build/spill_build.hpp"

namespace varno {
namespace {

namespace fs = std::filesystem;
using git::testing::GitRepo;

// Index content by path: documents, and for each key the paths holding it.
struct IndexContent {
  std::set<std::string> documents;
  std::map<NgramKey, std::set<std::string>> postings;
  friend bool operator==(const IndexContent&, const IndexContent&) = default;
};

IndexContent read_index(const DiskIndexPath& path) {
  IndexContent out;
  auto index = deserialize_disk_index(path);
  EXPECT_TRUE(index.has_value()) << (index ? "" : index.error().to_string());
  if (!index) return out;
  auto docs = (*index)->documents();
  while (auto doc = docs->next()) out.documents.insert(std::string(doc->second));
  for (NgramKey key : (*index)->ngram_keys()) {
    auto list = (*index)->posting_list(key);
    EXPECT_TRUE(list.has_value());
    if (!list) continue;
    auto& paths = out.postings[key];
    while (auto doc = (*list)->next()) paths.insert(std::string(*(*index)->document_path(*doc)));
  }
  return out;
}

bool has_spill_dir(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("varno-spill-")) return true;
  return false;
}

class SpillBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    git::ensure_git_library();
    cache_ = repo_.root() / ".git" / "test-cache";
    fs::create_directories(cache_);
  }

  // `floor` 1 with limit 1: the store spills after every document.
  std::expected<SpillBuildResult, IndexError> build(const git::Oid& commit, const fs::path& cache,
                                                    std::uint64_t limit, std::uint64_t floor,
                                                    ignore::FileFilter mode = ignore::FileFilter::NoFilter,
                                                    std::atomic<std::size_t>* segments = nullptr) {
    auto store = SpillableIndex::create(cache, limit, make_sparse_freq_hasher(), {repo_.root(), commit.bytes}, floor);
    EXPECT_TRUE(store.has_value());
    auto repository = repo_.open();
    const auto filter = ignore::build_file_filter(mode);
    tbb::task_arena pool(4);
    SpillableIndex* raw = store->get();
    // The build consumes the store; the filter, asked during the walks,
    // samples its segment count.
    struct CountingFilter final : ignore::IndexFileFilter {
      const ignore::IndexFileFilter& inner;
      SpillableIndex* store;
      std::atomic<std::size_t>* segments;
      CountingFilter(const ignore::IndexFileFilter& i, SpillableIndex* s, std::atomic<std::size_t>* n)
          : inner(i), store(s), segments(n) {}
      bool accepts(std::string_view path) const override {
        if (segments) {
          const std::size_t now = store->segments().size();
          std::size_t seen = segments->load();
          while (seen < now && !segments->compare_exchange_weak(seen, now)) {
          }
        }
        return inner.accepts(path);
      }
    } counting(*filter, raw, segments);
    return build_spilling_index(std::move(*store), *repository, repo_.root(), commit, cache, counting, pool);
  }

  GitRepo repo_;
  fs::path cache_;
};

TEST_F(SpillBuild, SpilledAndUnspilledBuildsGiveTheSameIndex) {
  for (int i = 0; i < 60; ++i)
    repo_.write("src/dir" + std::to_string(i % 7) + "/file" + std::to_string(i) + ".c",
                "int function_" + std::to_string(i) + "(void) {\n  return shared_value + " + std::to_string(i * 31) +
                    ";\n}\n// common trailer line\n");
  repo_.write("empty.txt", "");
  repo_.write("big.txt", std::string(git::MAX_FILE_LEN + 1, 'a'));
  repo_.write("bad.txt", "valid start \xff\xfe invalid bytes\n");
  const auto commit = repo_.commit_all();

  const fs::path other = repo_.root() / ".git" / "other-cache";
  fs::create_directories(other);
  std::atomic<std::size_t> segments{0};
  auto spilled = build(commit, cache_, 1, 1, ignore::FileFilter::NoFilter, &segments);
  auto plain = build(commit, other, 1, kMinSpillMemoryLimit);
  ASSERT_TRUE(spilled.has_value()) << spilled.error().to_string();
  ASSERT_TRUE(plain.has_value()) << plain.error().to_string();
  EXPECT_GT(segments.load(), 10u);
  // Every file the filter took is counted, also those skipped later.
  EXPECT_EQ(spilled->accepted, 63u);
  EXPECT_EQ(plain->accepted, 63u);
  EXPECT_EQ(spilled->index.index_dir(), cache_ / commit.hex());

  const IndexContent a = read_index(spilled->index);
  const IndexContent b = read_index(plain->index);
  EXPECT_EQ(a.documents.size(), 60u);
  EXPECT_FALSE(a.documents.contains("empty.txt"));
  EXPECT_FALSE(a.documents.contains("big.txt"));
  EXPECT_FALSE(a.documents.contains("bad.txt"));
  EXPECT_GT(a.postings.size(), 100u);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(has_spill_dir(cache_));
  EXPECT_FALSE(has_spill_dir(other));
}

TEST_F(SpillBuild, FilterModesDecideWhatIsCounted) {
  repo_.write("src/main.c", "int main(void) { return 0; }\n");
  repo_.write("src/.env", "SECRET_VALUE=abcdef\n");
  repo_.write(".zevaza/ci.yml", "steps: run tests\n");
  repo_.write("notes.unknownext", "some notes here\n");
  const auto commit = repo_.commit_all();
  const struct {
    ignore::FileFilter mode;
    std::uint64_t accepted;
  } cases[] = {{ignore::FileFilter::NoFilter, 4},
               {ignore::FileFilter::HiddenFileFilter, 2},
               {ignore::FileFilter::RipgrepDefaultFilter, 1}};
  for (const auto& c : cases) {
    const fs::path cache = repo_.root() / ".git" / ("cache" + std::to_string(static_cast<int>(c.mode)));
    fs::create_directories(cache);
    auto built = build(commit, cache, 0, kMinSpillMemoryLimit, c.mode);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->accepted, c.accepted) << static_cast<int>(c.mode);
    EXPECT_EQ(read_index(built->index).documents.size(), c.accepted);
  }
}

TEST_F(SpillBuild, SubmodulesAtHeadsRecordedCommitUnderTheirPath) {
  GitRepo sub;
  sub.write("src/a.c", "int submodule_function(void);\n");
  const auto sub_commit = sub.commit_all();
  repo_.write("top.c", "int top_level_function(void);\n");
  repo_.write(".gitmodules",
              "[submodule \"lib\"]\n\tpath = lib/sub\n\turl = x\n"
              "[submodule \"gone\"]\n\tpath = missing\n\turl = y\n");
  repo_.git("add top.c .gitmodules");
  repo_.add_gitlink("lib/sub", sub_commit.hex());
  repo_.add_gitlink("missing", sub_commit.hex());
  repo_.git("commit -q -m with-submodules");
  const auto commit = repo_.head();
  // The submodule's worktree: a clone at lib/sub; "missing" is not populated.
  git::testing::sh("git clone -q " + git::testing::shell_quote(sub.root().string()) + " " +
                   git::testing::shell_quote((repo_.root() / "lib/sub").string()));

  auto built = build(commit, cache_, 0, kMinSpillMemoryLimit);
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const auto content = read_index(built->index);
  EXPECT_TRUE(content.documents.contains("lib/sub/src/a.c"));
  EXPECT_TRUE(content.documents.contains("top.c"));
  // top.c, .gitmodules, the two gitlink entries, and the submodule's file.
  EXPECT_EQ(built->accepted, 5u);
}

TEST_F(SpillBuild, FailuresLeaveNoSpillDirectory) {
  repo_.write("a.c", "int alpha(void) { return 1; }\n");
  const auto commit = repo_.commit_all();

  // A commit the repository lacks fails the walk.
  git::Oid unknown;
  unknown.bytes.fill(0xab);
  auto missing = build(unknown, cache_, 0, kMinSpillMemoryLimit);
  ASSERT_FALSE(missing.has_value());
  EXPECT_FALSE(has_spill_dir(cache_));

  // A git index file shorter than 32 bytes fails the build after the walk.
  const fs::path index_file = repo_.root() / ".git" / "index";
  fs::resize_file(index_file, 31);
  auto truncated = build(commit, cache_, 0, kMinSpillMemoryLimit);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_NE(truncated.error().message().find("is truncated (31 bytes, minimum 32)"), std::string::npos);
  EXPECT_FALSE(has_spill_dir(cache_));
  fs::remove(index_file);
  EXPECT_TRUE(build(commit, cache_, 0, kMinSpillMemoryLimit).has_value());
}

TEST_F(SpillBuild, FailedSpillFailsTheBuild) {
  for (int i = 0; i < 5; ++i) repo_.write("f" + std::to_string(i) + ".c", "int value_" + std::to_string(i) + ";\n");
  const auto commit = repo_.commit_all();
  auto store = SpillableIndex::create(cache_, 1, make_sparse_freq_hasher(), {repo_.root(), commit.bytes}, 1);
  ASSERT_TRUE(store.has_value());
  fs::remove_all((*store)->spill_dir());
  auto repository = repo_.open();
  tbb::task_arena pool(2);
  auto built = build_spilling_index(std::move(*store), *repository, repo_.root(), commit, cache_,
                                    *ignore::build_file_filter(ignore::FileFilter::NoFilter), pool);
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().message().starts_with("failed to create spill file: "));
  EXPECT_FALSE(fs::exists(cache_ / commit.hex()));
}

}  // namespace
}  // namespace varno
