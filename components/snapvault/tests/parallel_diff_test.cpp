#include "snapvault/index/parallel_diff.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "snapvault/ignore/walk.hpp"
#include "test_support.hpp"

namespace snapvault {
namespace {

using test::ScratchDir;
using test::sh;
namespace fs = std::filesystem;
namespace diff = index::secondary::diff;

constexpr std::uint32_t kOld = 1'000'000;        // mtime of every fixture file
constexpr std::uint32_t kReference = 2'000'000;  // the index timestamp the view carries

void touch(const fs::path& p, const std::string& content, std::uint32_t mtime = kOld) {
  fs::create_directories(p.parent_path());
  test::write_file(p, content);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::map<std::string, ChangeKind> by_path(const std::vector<EntryDiff>& records) {
  std::map<std::string, ChangeKind> out;
  for (const auto& r : records) EXPECT_TRUE(out.emplace(r.path, r.kind).second) << "twice: " << r.path;
  return out;
}

// A worktree with one case per comparison outcome (paths "a_*", first in
// index order) and `fillers` unchanged files after them, indexed by git.
class DiffFixture {
 public:
  explicit DiffFixture(int fillers) {
    ::setenv("HOME", scratch_.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (scratch_.path() / "xdg").c_str(), 1);
    root_ = scratch_.path() / "root";
    for (const char* name : {"a_unchanged", "a_nanos", "a_ctime", "a_size", "a_gone", "a_fifo", "a_dir_now",
                             "a_flagged", "a_ignored.bak", "a_linkdir/f.txt"}) {
      touch(root_ / name, "content\n");
    }
    touch(root_ / "a_racy", "racy\n", kReference);
    touch(root_ / "a_before", "before\n", kReference - 1);
    for (int i = 0; i < fillers; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "fill/%03d/%05d", i / 100, i);
      touch(root_ / name, "f\n");
    }
    // a_ignored.bak is ignored by the built-in list: force it into the index.
    EXPECT_EQ(sh("cd " + test::quote(root_.string()) + " && git init -q && git add -A && git add -f a_ignored.bak").status, 0);
    auto opened = SecondaryIndex::open(root_ / ".git" / "index");
    EXPECT_TRUE(opened);
    index_.emplace(std::move(*opened));
    // Entries the comparison must pass over.
    index_->append({}, ".git/HEAD");
    index_->append({}, "a_src/.Git/config");
    index_->sort();
    edit("a_nanos", [](index::IndexEntry& e) { e.stat.mtime_nsec += 1; });
    edit("a_ctime", [](index::IndexEntry& e) { e.stat.ctime_sec -= 1; });
    edit("a_flagged", [](index::IndexEntry& e) { e.flags |= index::kEntryRemoved; });
    ::chmod((root_ / "a_ctime").c_str(), 0755);
    test::write_file(root_ / "a_size", "content grown\n");
    fs::remove(root_ / "a_gone");
    fs::remove(root_ / "a_flagged");
    fs::remove(root_ / "a_fifo");
    ::mkfifo((root_ / "a_fifo").c_str(), 0644);
    fs::remove(root_ / "a_dir_now");
    fs::create_directory(root_ / "a_dir_now");
    // A tracked directory replaced by a link to a copy outside the worktree.
    touch(scratch_.path() / "outside" / "f.txt", "content\n");
    fs::remove_all(root_ / "a_linkdir");
    fs::create_directory_symlink(scratch_.path() / "outside", root_ / "a_linkdir");
  }

  template <typename Fn>
  void edit(std::string_view path, Fn fn) {
    auto at = index_->find(path);
    ASSERT_TRUE(at) << path;
    fn(index_->state().entries[*at]);
  }

  IndexView view(std::size_t entries) const {
    IndexView v = index_->view();
    v.timestamp = kReference;
    v.entries = v.entries.first(std::min(entries, v.entries.size()));
    return v;
  }
  IgnoreContext context(bool git = true) const {
    SnapshotIgnoreConfig config{{}, git};
    return IgnoreContext{root_, config, ignore::walk::build_root_matcher(root_, config)};
  }
  const fs::path& root() const { return root_; }
  const fs::path& scratch() const { return scratch_.path(); }
  SecondaryIndex& index() { return *index_; }

 private:
  ScratchDir scratch_;
  fs::path root_;
  std::optional<SecondaryIndex> index_;
};

const std::map<std::string, ChangeKind> kExpected = {
    {"a_racy", ChangeKind::Racy},          {"a_ctime", ChangeKind::Modified},
    {"a_size", ChangeKind::Modified},      {"a_gone", ChangeKind::Removed},
    {"a_fifo", ChangeKind::Unreadable},    {"a_dir_now", ChangeKind::Removed},
    {"a_linkdir/f.txt", ChangeKind::Removed}, {"a_ignored.bak", ChangeKind::Removed},
};

TEST(ParallelDiff, KindsAreTheSameSeriallyAndInParallel) {
  DiffFixture fx(20000);
  const IgnoreContext context = fx.context();
  for (std::size_t size : {std::size_t{500}, std::size_t{501}, std::size_t{20000}}) {
    auto records = diff::parallel_diff(fx.view(size), context);
    ASSERT_TRUE(records);
    EXPECT_EQ(by_path(*records), kExpected) << size << " entries";
  }
  // Results never depend on the number of workers.
  for (std::size_t workers : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    auto records = diff::parallel_diff(fx.view(20000), context, {workers});
    ASSERT_TRUE(records);
    EXPECT_EQ(by_path(*records), kExpected) << workers << " workers";
  }
  // Modified and racy records carry the file's current stat.
  auto records = diff::parallel_diff(fx.view(500), context);
  for (const auto& r : *records) {
    if (r.kind != ChangeKind::Modified && r.kind != ChangeKind::Racy) continue;
    struct stat st {};
    ASSERT_EQ(::lstat((fx.root() / r.path).c_str(), &st), 0);
    EXPECT_EQ(r.stat, index_stat_of(st)) << r.path;
  }
}

TEST(ParallelDiff, NoTimestampMeansNoRacyRecord) {
  DiffFixture fx(0);
  IndexView view = fx.view(100);
  view.timestamp.reset();
  auto records = diff::parallel_diff(view, fx.context());
  ASSERT_TRUE(records);
  auto expected = kExpected;
  expected.erase("a_racy");
  EXPECT_EQ(by_path(*records), expected);
}

TEST(ParallelDiff, ProbeChunkAgreesWithDiffChunk) {
  DiffFixture fx(1200);
  const IgnoreContext context = fx.context();
  const IndexView view = fx.view(5000);
  auto diffs = diff::parallel_diff(view, context);
  auto probes = diff::parallel_probe(view, context);
  ASSERT_TRUE(diffs && probes);
  std::map<std::string, ChangeKind> from_probes;
  for (const auto& p : *probes) from_probes.emplace(view.path_of(view.entries[p.position]), p.kind);
  EXPECT_EQ(from_probes, by_path(*diffs));
}

TEST(ParallelDiff, DiffPathsReportsUnindexedFiles) {
  DiffFixture fx(0);
  touch(fx.root() / "a_new", "n\n");
  fs::create_directories(fx.root() / "a_newdir");
  touch(fx.root() / "a_flagged", "back\n");  // flagged removed: counts as absent
  const std::vector<std::string> paths = {"a_new",   "a_newdir", "a_flagged", "a_size", "a_unchanged",
                                          "a_never", ".git/config", "sub/.GIT/x"};
  IgnoreContext context = fx.context();
  IgnoreStack stack(context);
  const auto records = slice::diff_paths(fx.view(100), paths, stack);
  EXPECT_EQ(by_path(records), (std::map<std::string, ChangeKind>{{"a_new", ChangeKind::Added},
                                                                 {"a_flagged", ChangeKind::Added},
                                                                 {"a_size", ChangeKind::Modified}}));
  std::vector<std::string> many;
  for (int i = 0; i < 700; ++i) many.insert(many.end(), paths.begin(), paths.end());
  auto parallel = diff::parallel_diff_paths(fx.view(100), many, context, {4});
  ASSERT_TRUE(parallel);
  EXPECT_EQ(parallel->size(), 3u * 700);
}

std::set<std::string> git_untracked(const fs::path& root, const fs::path& scratch) {
  const fs::path excludes = scratch / "builtin-excludes";
  test::write_file(excludes, std::string(ignore::BUILTIN_IGNORE_PATTERNS));
  auto r = sh("cd " + test::quote(root.string()) + " && git -c core.excludesFile=" + test::quote(excludes.string()) +
              " ls-files -o --exclude-standard");
  std::set<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.insert(line);
  return out;
}

TEST(JoinWalkers, FindsWhatGitListsAsUntracked) {
  DiffFixture fx(600);
  for (const char* name : {"new.txt", "sub/deep/new2.txt", "fill/000/extra", ".hidden", "skip.bak",
                           "node_modules/x.js", "gen/out.o", "keep.log", "drop.log"}) {
    touch(fx.root() / name, "u\n");
  }
  touch(fx.root() / ".gitignore", "gen/\n*.log\n!keep.log\n");
  touch(fx.root() / "sub" / ".dorvilignore", "deep/\n");
  touch(fx.root() / "sub" / ".gitignore", "deep/\n");  // git's view of the same rule
  const auto expected = git_untracked(fx.root(), fx.scratch());
  EXPECT_TRUE(expected.contains("new.txt"));
  EXPECT_FALSE(expected.contains("skip.bak"));

  const IgnoreContext context = fx.context();
  auto added = diff::join_walkers(fx.view(100000), context);
  ASSERT_TRUE(added);
  std::set<std::string> ours;
  for (const auto& r : *added) {
    EXPECT_EQ(r.kind, ChangeKind::Added);
    struct stat st {};
    ASSERT_EQ(::lstat((fx.root() / r.path).c_str(), &st), 0);
    EXPECT_EQ(r.stat, index_stat_of(st));
    ours.insert(r.path);
  }
  EXPECT_EQ(ours, expected);
  auto paths = diff::discover_paths(fx.view(100000), context);
  ASSERT_TRUE(paths);
  EXPECT_EQ(std::set<std::string>(paths->begin(), paths->end()), expected);
}

TEST(JoinWalkers, SubmoduleLinkFileIsSkippedAndRemovedEntriesDoNotHide) {
  DiffFixture fx(0);
  touch(fx.root() / "mod" / ".git", "gitdir: ../.git/modules/mod\n");
  touch(fx.root() / "a_flagged", "back\n");
  auto added = diff::join_walkers(fx.view(100), fx.context());
  ASSERT_TRUE(added);
  std::set<std::string> ours;
  for (const auto& r : *added) ours.insert(r.path);
  EXPECT_FALSE(ours.contains("mod/.git"));
  EXPECT_TRUE(ours.contains("a_flagged"));
}

TEST(FullScan, RunsBothHalves) {
  DiffFixture fx(700);
  touch(fx.root() / "new.txt", "n\n");
  auto scan = diff::full_scan(fx.view(100000), fx.context());
  ASSERT_TRUE(scan);
  EXPECT_EQ(by_path(scan->changed), kExpected);
  std::set<std::string> added;
  for (const auto& r : scan->added) added.insert(r.path);
  EXPECT_TRUE(added.contains("new.txt"));
}

TEST(FanOut, WorkerExceptionReachesTheCaller) {
  DiffFixture fx(0);
  const IgnoreContext context = fx.context();
  std::vector<int> out;
  EXPECT_THROW((void)fan_out::collect<int>(
                   2000, context,
                   [](IgnoreStack&, std::size_t start, std::size_t) -> std::vector<int> {
                     if (start == 1000) throw std::runtime_error("chunk failed");
                     return {static_cast<int>(start)};
                   },
                   out, {2}),
               std::runtime_error);
  out.clear();
  ASSERT_TRUE(fan_out::collect<int>(
      1001, context, [](IgnoreStack&, std::size_t start, std::size_t count) {
        return std::vector<int>{static_cast<int>(start), static_cast<int>(count)};
      },
      out));
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (std::vector<int>{0, 1, 500, 500, 500, 1000}));  // (0,500), (500,500), (1000,1)
}

}  // namespace
}  // namespace snapvault
