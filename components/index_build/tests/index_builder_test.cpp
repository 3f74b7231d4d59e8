#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include "test_support/index_equivalence.hpp"
#include "test_support/index_test_util.hpp"
#include "test_support/memory_index_test_support.hpp"
#include "index_build/index_builder.hpp"
#include "index_build/index_controller.hpp"
#include "git_access/repo_access.hpp"

namespace varno {
namespace {

using git::testing::GitRepo;
using git::testing::shell_quote;
using testing::all_paths;
using testing::build_and_open;
using testing::candidate_paths;
using testing::lines_to_set;

std::string lines(std::size_t count, std::size_t width) {
  std::string out;
  for (std::size_t i = 0; out.size() < count; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(width - 1, 'x');
    out += line + "\n";
  }
  out.resize(count);
  if (!out.empty()) out.back() = '\n';
  return out;
}

TEST(IndexBuilder, EmptyTreeGivesAnIndexWithoutDocuments) {
  GitRepo repo;
  const auto commit = repo.commit_all("empty");
  test::ScratchDir cache;
  IndexWorkerPool pool(2);
  auto handle = repo.open();
  std::size_t count = 99;
  auto index = build_and_open(*handle, commit, cache.path(), pool, &count);
  ASSERT_TRUE(index);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(index->document_count(), 0u);
  EXPECT_EQ(index->commit_id(), commit.bytes);
}

TEST(IndexBuilder, SkipsWhatDoesNotQualifyButCountsWhatTheFilterAccepted) {
  GitRepo repo;
  repo.write("ok.txt", "hello world\n");
  repo.write("exact.txt", lines(git::MAX_FILE_LEN, 64));
  repo.write("big.txt", lines(git::MAX_FILE_LEN + 1, 64));
  repo.write("latin1.txt", "caf\xe9 au lait\n");
  repo.write("name-\xff.txt", "valid content here\n");
  repo.write("minified.js", std::string(5000, 'a') + "\n");
  repo.write("skipped/by-filter.txt", "filtered out\n");
  repo.symlink("ok.txt", "link");
  repo.git("add -A");
  repo.add_gitlink("sub", "1111111111111111111111111111111111111111");
  repo.git("commit -q -m files");
  const auto commit = repo.head();

  test::ScratchDir cache;
  IndexWorkerPool pool(4);
  auto handle = repo.open();
  std::size_t count = 0;
  const BuildFileFilter filter = [](std::string_view path) { return !path.starts_with("skipped/"); };
  auto index = build_and_open(*handle, commit, cache.path(), pool, &count, filter);
  ASSERT_TRUE(index);
  // Everything but the filtered file counts, the gitlink included.
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(all_paths(*index), (std::set<std::string>{"exact.txt", "link", "ok.txt"}));
  // The symbolic link is indexed as its target text.
  EXPECT_EQ(candidate_paths(*index, "ok.txt"), (std::set<std::string>{"link"}));
}

TEST(IndexBuilder, CandidatesCoverGitGrepOnARealRepository) {
  // This project's own sources, at the commit checked out.
  const std::filesystem::path source = DORVIL_SOURCE_DIR;
  auto repo = git::open_repository(source);
  if (!repo) GTEST_SKIP() << "source tree is not a git repository";
  const auto head = test::run("git -C " + shell_quote(source.string()) + " rev-parse HEAD");
  const auto commit = git::Oid::from_hex(head);
  ASSERT_TRUE(commit);

  test::ScratchDir cache;
  IndexWorkerPool pool(4);
  auto index = build_and_open(**repo, *commit, cache.path(), pool);
  ASSERT_TRUE(index);
  const auto indexed = all_paths(*index);
  const auto listed = lines_to_set(test::run("git -C " + shell_quote(source.string()) + " ls-tree -r --name-only HEAD"));
  for (const auto& path : indexed) EXPECT_TRUE(listed.contains(path)) << path;

  // Literals cut from random places of random indexed files.
  std::mt19937 rng(7);
  const std::vector<std::string> docs(indexed.begin(), indexed.end());
  int checked = 0;
  for (int attempt = 0; attempt < 200 && checked < 25; ++attempt) {
    const auto& path = docs[rng() % docs.size()];
    const auto text = test::run("git -C " + shell_quote(source.string()) + " show " + shell_quote("HEAD:" + path));
    if (text.size() < 16) continue;
    const std::size_t len = 4 + rng() % 12;
    std::string literal = text.substr(rng() % (text.size() - len), len);
    if (literal.find('\n') != std::string::npos || literal.find('\0') != std::string::npos) continue;
    if (literal.find_first_not_of(' ') == std::string::npos || literal.front() == '-') continue;
    const auto expected = lines_to_set(test::run("git -C " + shell_quote(source.string()) +
                                                 " grep -l -F -I -e " + shell_quote(literal) + " HEAD | sed 's/^HEAD://' || true"));
    const auto found = candidate_paths(*index, literal);
    for (const auto& p : expected)
      if (docs.end() != std::find(docs.begin(), docs.end(), p)) {
        EXPECT_TRUE(found.contains(p)) << literal << " in " << p;
      }
    ++checked;
  }
  EXPECT_GE(checked, 10);
}

class ManyFilesRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 300; ++i)
      repo.write("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt",
                 "file number " + std::to_string(i) + " unique" + std::to_string(i * 7919) + "\n");
    commit = repo.commit_all();
  }
  GitRepo repo;
  git::Oid commit;
};

TEST_F(ManyFilesRepo, OneThreadPoolAndListModeBuildTheSameDocuments) {
  auto handle = repo.open();
  const auto expected = lines_to_set(repo.git("ls-tree -r --name-only HEAD"));
  ASSERT_EQ(expected.size(), 300u);
  for (std::size_t max_threads : {std::size_t{0}, std::size_t{3}}) {
    for (std::size_t threads : {1u, 4u}) {
      IndexWorkerPool pool(threads);
      IndexBuilder builder(commit, make_sparse_freq_hasher(), false, max_threads);
      auto count = builder.build_with_git(*handle, accept_all_files(), pool);
      ASSERT_TRUE(count);
      EXPECT_EQ(*count, 300u);
      EXPECT_EQ(std::set<std::string>(builder.documents().begin(), builder.documents().end()), expected);
      EXPECT_EQ(builder.documents().size(), 300u) << "no document registered twice";
    }
  }
}

// Every key's documents, by path: document numbers follow finishing order
// and differ between builds.
std::map<NgramKey, std::set<std::string>> postings_by_path(const DiskIndex& index) {
  std::map<NgramKey, std::set<std::string>> out;
  for (NgramKey key : index.ngram_keys()) {
    auto list = index.posting_list(key);
    EXPECT_TRUE(list);
    if (!list) continue;
    auto& paths = out[key];
    while (auto doc = (*list)->next()) paths.insert(std::string(index.document_path(*doc).value_or("?")));
  }
  return out;
}

TEST_F(ManyFilesRepo, ThreadedBuildWritesTheSameListsAsOneThread) {
  auto handle = repo.open();
  std::map<NgramKey, std::set<std::string>> lists[2];
  const std::size_t threads[2] = {1, 6};
  for (int run = 0; run < 2; ++run) {
    IndexWorkerPool pool(threads[run]);
    IndexBuilder builder(commit, make_sparse_freq_hasher(), false, 0);
    ASSERT_TRUE(builder.build_with_git(*handle, accept_all_files(), pool));
    test::ScratchDir cache;
    auto path = std::move(builder).serialize(cache.path(), 1);
    ASSERT_TRUE(path) << path.error().to_string();
    auto index = deserialize_disk_index(*path);
    ASSERT_TRUE(index);
    lists[run] = postings_by_path(**index);
  }
  ASSERT_GT(lists[0].size(), 1000u);
  EXPECT_TRUE(lists[0] == lists[1]);
  // Lists from one document up to all of them, past the inline ones.
  std::size_t longest = 0;
  for (const auto& [key, paths] : lists[0]) longest = std::max(longest, paths.size());
  EXPECT_EQ(longest, 300u);
}

// Every file of an index directory with its bytes, by name.
std::map<std::string, std::string> directory_bytes(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    out[entry.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

bool has_spill_directory(const std::filesystem::path& dir) {
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.path().filename().string().starts_with("varno-spill-")) return true;
  return false;
}

TEST_F(ManyFilesRepo, SpilledBuildWritesTheSameFilesAsTheInMemoryBuild) {
  auto handle = repo.open();
  // One reading thread numbers documents in tree order, so the two builds
  // must agree byte for byte.
  std::map<std::string, std::string> written[2];
  for (int spilled = 0; spilled < 2; ++spilled) {
    IndexWorkerPool pool(1);
    IndexBuilder builder(commit, make_sparse_freq_hasher(), false, 1);
    test::ScratchDir cache;
    if (spilled) {
      // Limit and floor 1: the store spills after every document.
      auto store = SpillableIndex::create(cache.path(), 1, make_sparse_freq_hasher(), {repo.root(), commit.bytes}, 1);
      ASSERT_TRUE(store);
      builder.file_postings_into(std::move(*store));
    }
    ASSERT_TRUE(builder.build_with_git(*handle, accept_all_files(), pool));
    auto path = std::move(builder).serialize(cache.path(), 1);
    ASSERT_TRUE(path) << path.error().to_string();
    EXPECT_FALSE(has_spill_directory(cache.path()));
    written[spilled] = directory_bytes(path->index_dir());
  }
  ASSERT_GT(written[0].size(), 1u);
  EXPECT_TRUE(written[0] == written[1]);
}

TEST_F(ManyFilesRepo, ControllerBuildEqualsTheUnboundedBuild) {
  auto handle = repo.open();
  IndexWorkerPool pool(4);
  test::ScratchDir unbounded_cache;
  const DiskIndexPtr unbounded = build_and_open(*handle, commit, unbounded_cache.path(), pool);
  ASSERT_TRUE(unbounded);

  test::ScratchDir cache;
  IndexController controller(pool, accept_all_files());
  auto built = controller.build(repo.root(), commit, cache.path());
  ASSERT_TRUE(built) << built.error().to_string();
  EXPECT_FALSE(has_spill_directory(cache.path()));
  auto index = deserialize_disk_index(built->index);
  ASSERT_TRUE(index);
  EXPECT_EQ(test_support::index_difference(*unbounded, **index), std::nullopt);
  EXPECT_EQ(test_support::index_difference(**index, *unbounded), std::nullopt);
}

TEST_F(ManyFilesRepo, FailedSpillFailsTheWriteAndPublishesNothing) {
  auto handle = repo.open();
  IndexWorkerPool pool(2);
  IndexBuilder builder(commit, make_sparse_freq_hasher(), false);
  test::ScratchDir cache;
  auto store = SpillableIndex::create(cache.path(), 1, make_sparse_freq_hasher(), {repo.root(), commit.bytes}, 1);
  ASSERT_TRUE(store);
  std::filesystem::remove_all((*store)->spill_dir());
  builder.file_postings_into(std::move(*store));
  ASSERT_TRUE(builder.build_with_git(*handle, accept_all_files(), pool));
  auto path = std::move(builder).serialize(cache.path(), 1);
  ASSERT_FALSE(path);
  EXPECT_NE(path.error().to_string().find("failed to create spill file: "), std::string::npos)
      << path.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(cache.path() / commit.hex()));
}

TEST_F(ManyFilesRepo, SubmoduleDocumentsFollowUnderTheirPrefix) {
  GitRepo sub;
  sub.write("src/a.c", "int submodule_function(void) { return 42; }\n");
  sub.write("README", "submodule readme text\n");
  const auto sub_commit = sub.commit_all();

  auto handle = repo.open();
  auto sub_handle = sub.open();
  IndexWorkerPool pool(3);
  IndexBuilder builder(commit, make_sparse_freq_hasher(), false);
  ASSERT_TRUE(builder.build_with_git(*handle, accept_all_files(), pool));
  ASSERT_EQ(builder.documents().size(), 300u);
  auto sub_count = builder.index_submodule(*sub_handle, sub_commit, "vendor/lib", accept_all_files(), pool);
  ASSERT_TRUE(sub_count);
  EXPECT_EQ(*sub_count, 2u);
  ASSERT_EQ(builder.documents().size(), 302u);
  EXPECT_EQ(std::set<std::string>(builder.documents().begin() + 300, builder.documents().end()),
            (std::set<std::string>{"vendor/lib/README", "vendor/lib/src/a.c"}));

  test::ScratchDir cache;
  auto path = std::move(builder).serialize(cache.path(), 5);
  ASSERT_TRUE(path) << path.error().to_string();
  auto index = deserialize_disk_index(*path);
  ASSERT_TRUE(index);
  EXPECT_EQ(candidate_paths(**index, "submodule_function"), (std::set<std::string>{"vendor/lib/src/a.c"}));
  const auto doc = (*index)->doc_id_of("vendor/lib/src/a.c");
  ASSERT_TRUE(doc);
  EXPECT_GE(*doc, 300u);
}

TEST_F(ManyFilesRepo, WalkFailureIsReturned) {
  auto handle = repo.open();
  IndexWorkerPool pool(2);
  IndexBuilder builder(git::Oid{}, make_sparse_freq_hasher(), false);
  auto missing = git::Oid::from_hex("0123456789012345678901234567890123456789");
  EXPECT_FALSE(builder.build_from_repo(*handle, *missing, std::nullopt, accept_all_files(), pool));
}

TEST(IndexBuilder, SegmentOverItsParentHidesSupersededDocuments) {
  GitRepo repo;
  repo.write("a.txt", "alpha first version\n");
  repo.write("b.txt", "bravo stays the same\n");
  const auto first = repo.commit_all();
  repo.write("a.txt", "alpha second version\n");
  const auto second = repo.commit_all();

  test::ScratchDir cache;
  IndexWorkerPool pool(2);
  auto handle = repo.open();
  auto base = build_and_open(*handle, first, cache.path(), pool);
  ASSERT_TRUE(base);
  const auto stale = base->doc_id_of("a.txt");
  ASSERT_TRUE(stale);

  IndexBuilder segment(second, make_sparse_freq_hasher(), false);
  std::vector<NgramKey> scratch;
  ASSERT_TRUE(segment.insert_document_ngrams("alpha second version\n", scratch, "a.txt"));
  auto path = std::move(segment).serialize_with_parent(cache.path(), 2,
                                                       std::pair{first.bytes, std::vector<DocId>{*stale}});
  ASSERT_TRUE(path) << path.error().to_string();
  auto chain = deserialize_disk_index(*path);
  ASSERT_TRUE(chain) << chain.error().to_string();
  EXPECT_EQ((*chain)->commit_id(), second.bytes);
  EXPECT_EQ(candidate_paths(**chain, "alpha"), (std::set<std::string>{"a.txt"}));
  EXPECT_EQ(candidate_paths(**chain, "first version"), (std::set<std::string>{}));
  EXPECT_EQ(candidate_paths(**chain, "bravo"), (std::set<std::string>{"b.txt"}));
}

TEST(IndexController, BuildsTheRepositoryWithItsSubmodulesUnlessAPatternExcludesThem) {
  GitRepo sub;
  sub.write("lib.c", "int inside_the_submodule(void);\n");
  const auto sub_commit = sub.commit_all();

  GitRepo repo;
  repo.write("main.c", "int main_program(void);\n");
  repo.write(".gitmodules", "[submodule \"ext\"]\n\tpath = ext\n\turl = " + sub.root().string() + "\n");
  repo.git("add -A");
  repo.add_gitlink("ext", sub_commit.hex());
  repo.git("commit -q -m files");
  const auto commit = repo.head();
  // The submodule's checkout.
  git::testing::sh("git clone -q " + shell_quote(sub.root().string()) + " " +
                   shell_quote((repo.root() / "ext").string()));

  IndexWorkerPool pool(2);
  {
    // Hidden files are left out by the hidden-file filter of the ignore rules.
    test::ScratchDir cache;
    IndexController controller(pool, make_build_file_filter(ignore::build_file_filter(ignore::FileFilter::HiddenFileFilter)));
    auto built = controller.build(repo.root(), commit, cache.path());
    ASSERT_TRUE(built) << built.error().to_string();
    auto index = deserialize_disk_index(built->index);
    ASSERT_TRUE(index);
    EXPECT_FALSE(all_paths(**index).contains(".gitmodules"));
    EXPECT_TRUE(all_paths(**index).contains("main.c"));
  }
  {
    test::ScratchDir cache;
    IndexController controller(pool, accept_all_files());
    auto built = controller.build(repo.root(), commit, cache.path());
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(built->indexed, 4u);  // .gitmodules, main.c, the gitlink, ext/lib.c
    auto index = deserialize_disk_index(built->index);
    ASSERT_TRUE(index);
    EXPECT_EQ(all_paths(**index), (std::set<std::string>{".gitmodules", "ext/lib.c", "main.c"}));
  }
  {
    test::ScratchDir cache;
    IndexController controller(pool, accept_all_files(), std::vector<std::string>{"ext/**", "ext"});
    auto built = controller.build(repo.root(), commit, cache.path());
    ASSERT_TRUE(built) << built.error().to_string();
    EXPECT_EQ(built->indexed, 3u);
  }
  {
    test::ScratchDir cache;
    IndexController controller(pool, accept_all_files(), std::vector<std::string>{"[bad"});
    EXPECT_FALSE(controller.build(repo.root(), commit, cache.path()));
    EXPECT_FALSE(controller.build(cache.path() / "nowhere", commit, cache.path()));
  }
}

}  // namespace
}  // namespace varno
