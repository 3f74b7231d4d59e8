// File events and the update pass, against a fresh construction of the disk.
#include <sys/stat.h>

#include "support.hpp"

namespace {

using namespace merkle_test;
using K = mt::MerkleError::Kind;

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    w_ = t_.path() / "w";
    write_file(w_ / "a.txt", "a");
    write_file(w_ / "src/b.txt", "b");
    write_file(w_ / "src/.gitignore", "gen/\n*.tmp2\n");
    write_file(w_ / "src/lib/c.txt", "c");
    cell_ = one_root(w_);
    ASSERT_TRUE(build(cell_));  // fresh stores
    ASSERT_TRUE(build(cell_));  // the walk's root branch, with its ignore chain, wins
  }

  std::string abs(const std::string& rel) const { return (w_ / rel).string(); }

  // The actor's steps for one event.
  std::expected<void, mt::MerkleError> event(char kind, const std::string& path) {
    auto g = cell_->tree.lock_or_panic();
    auto rel = g->relative_path(path);
    if (!rel) return std::unexpected(rel.error());
    if (auto ok = mt::check_not_ignore_file(*rel); !ok) return ok;
    if (kind == 'c') return g->apply_file_created(*rel, path);
    if (kind == 'm') return g->apply_file_modified(*rel, path);
    return g->apply_file_deleted(*rel, path);
  }
  std::string update() { return hex(cell_->tree.lock_or_panic()->update_dirty_hashes()); }
  std::string fresh() { return hex(build(one_root(w_))); }
  bool has(const std::string& rel) { return cell_->tree.lock_or_panic()->find_node(abs(rel)).has_value(); }

  TempDir t_;
  fs::path w_;
  mt::SharedMerkleTree cell_;
};

TEST_F(Events, ErrorTexts) {
  const std::string w = w_.string();
  EXPECT_EQ(event('m', w).error().message(), "attempted to modify path " + w + ", which is a directory");
  EXPECT_EQ(event('m', abs("src")).error().kind, K::ModifyDirectory);
  EXPECT_EQ(event('d', w).error().message(), "path " + w + " is not a file because it has no parent");
  EXPECT_EQ(event('c', abs("a.txt/x")).error().message(), "found file at  (expected directory)");
  EXPECT_EQ(event('c', abs("src/b.txt/x/y")).error().message(), "found file at src (expected directory)");
  EXPECT_EQ(event('m', abs("src/.gitignore")).error().message(),
            "cannot perform incremental update on an ignore file (src/.gitignore)");
  EXPECT_EQ(event('c', abs("src/missing.txt")).error().message(), abs("src/missing.txt") + ": No such file or directory");
  // The entry is gone and the nodes below it with it.
  const std::size_t files_before = file_paths(cell_).size();
  EXPECT_EQ(event('d', abs("src/lib")).error().message(), "attempted to remove path " + abs("src/lib") + ", which is a directory");
  EXPECT_EQ(file_paths(cell_).size(), files_before - 1);
  EXPECT_FALSE(has("src/lib"));
  mt::MerkleTree empty(mt::Roots{{"", w}});
  EXPECT_EQ(empty.update_dirty_hashes().error().message(), "MerkleTree is not initialized");
}

TEST_F(Events, ShapeChangesBeforeTheUpdatePass) {
  const std::string clean = update();
  EXPECT_EQ(update(), clean);  // nothing dirty: nothing changes

  // A modify outside the tree only marks the branches on the way.
  ASSERT_TRUE(event('m', abs("src/none/x.txt")));
  {
    auto g = cell_->tree.lock_or_panic();
    EXPECT_TRUE(g->branches.at(*g->root).dirty);
  }
  EXPECT_EQ(update(), clean);

  write_file(w_ / "new/deeper/n.txt", "n");
  ASSERT_TRUE(event('c', abs("new/deeper/n.txt")));
  {
    auto g = cell_->tree.lock_or_panic();
    auto key = g->find_node(abs("new/deeper/n.txt"));
    ASSERT_TRUE(key);
    EXPECT_EQ(*g->files.at(key->key).hash, mt::Digest{});  // the placeholder until the pass
    EXPECT_TRUE(g->branches.at(g->find_node(abs("new/deeper"))->key).dirty);
  }
  // Creations under an ignored directory or of an ignored name add nothing.
  write_file(w_ / "src/gen/g.txt", "g");
  ASSERT_TRUE(event('c', abs("src/gen/g.txt")));
  EXPECT_FALSE(has("src/gen"));
  write_file(w_ / "src/x.tmp2", "t");
  ASSERT_TRUE(event('c', abs("src/x.tmp2")));
  EXPECT_FALSE(has("src/x.tmp2"));
  EXPECT_EQ(update(), fresh());
}

TEST_F(Events, AnySequenceThenTheUpdatePassEqualsAFreshConstruction) {
  write_file(w_ / "a.txt", "changed");
  ASSERT_TRUE(event('m', abs("a.txt")));
  fs::remove(w_ / "src/b.txt");
  ASSERT_TRUE(event('d', abs("src/b.txt")));
  write_file(w_ / "src/lib/d.txt", "\xEF\xBB\xBF" "d\xFF");
  ASSERT_TRUE(event('c', abs("src/lib/d.txt")));
  write_file(w_ / "big.txt", std::string(2097153, 'x'));  // too large: no digest, as the walk skips it
  ASSERT_TRUE(event('c', abs("big.txt")));
  fs::create_symlink(w_ / "a.txt", w_ / "link.txt");  // hashing refuses the link, the walk records none
  ASSERT_TRUE(event('c', abs("link.txt")));
  ASSERT_TRUE(event('d', abs("never/was.txt")));
  const std::string got = update();
  EXPECT_EQ(got, fresh());
  EXPECT_EQ(got, oracle("tree", {w_.string()}, t_.path())[0]);
}

// The decisions on events that the plain steps leave unsafe.
TEST_F(Events, FifoCreatedThenRefreshedDoesNotBlock) {
  ASSERT_EQ(::mkfifo((w_ / "pipe").c_str(), 0600), 0);
  ASSERT_TRUE(event('c', abs("pipe")));
  EXPECT_EQ(update(), fresh());  // the pass returns; the FIFO has no digest
  auto g = cell_->tree.lock_or_panic();
  EXPECT_EQ(g->files.at(g->find_node(abs("pipe"))->key).hash.error().message(), "Failed to open file: not a regular file");
}

TEST_F(Events, CreatedPathThroughALinkedDirectoryIsNotHashed) {
  write_file(t_ / "outside/secret.txt", "secret");
  fs::create_symlink(t_ / "outside", w_ / "linked");
  ASSERT_TRUE(event('c', abs("linked/secret.txt")));
  EXPECT_EQ(update(), fresh());
  auto g = cell_->tree.lock_or_panic();
  EXPECT_FALSE(g->files.at(g->find_node(abs("linked/secret.txt"))->key).hash);
}

TEST_F(Events, DotDotBelowTheRootHasNoEffect) {
  const std::string before = update();
  const std::size_t branches = cell_->tree.lock_or_panic()->branches.size();
  for (char kind : {'c', 'm', 'd'}) ASSERT_TRUE(event(kind, w_.string() + "/../etc/x")) << kind;
  ASSERT_TRUE(event('c', abs("src/../../etc/passwd")));
  EXPECT_EQ(cell_->tree.lock_or_panic()->branches.size(), branches);
  EXPECT_EQ(update(), before);
}

TEST_F(Events, CreateOverAnEntryReplacesItsNodes) {
  ASSERT_TRUE(event('c', abs("a.txt")));
  ASSERT_TRUE(event('c', abs("a.txt")));
  auto paths = file_paths(cell_);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "a.txt"), 1);
  // A directory replaced by a file leaves nothing of it behind.
  fs::remove_all(w_ / "src/lib");
  write_file(w_ / "src/lib", "now a file");
  ASSERT_TRUE(event('c', abs("src/lib")));
  paths = file_paths(cell_);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "src/lib/c.txt"), 0);
  EXPECT_EQ(update(), fresh());
}

TEST_F(Events, CreateOfAnExistingDirectoryKeepsWhatIsBelowIt) {
  const auto before = file_paths(cell_);
  ASSERT_TRUE(event('c', abs("src")));
  ASSERT_TRUE(event('c', abs("src/lib")));
  EXPECT_EQ(file_paths(cell_), before);
  write_file(w_ / "src/lib/c.txt", "changed");
  ASSERT_TRUE(event('m', abs("src/lib/c.txt")));
  EXPECT_EQ(update(), fresh());
}

TEST_F(Events, ANewDirectoryThenAFileInItEqualsAFreshConstruction) {
  write_file(w_ / "newdir/d.txt", "d");
  ASSERT_TRUE(event('c', abs("newdir")));
  ASSERT_TRUE(event('c', abs("newdir/d.txt")));
  // A file that became a directory.
  fs::remove(w_ / "a.txt");
  write_file(w_ / "a.txt/e.txt", "e");
  ASSERT_TRUE(event('c', abs("a.txt")));
  ASSERT_TRUE(event('c', abs("a.txt/e.txt")));
  EXPECT_EQ(update(), fresh());
}

TEST_F(Events, DeleteBelowAFileHasNoEffect) {
  const std::size_t files = file_paths(cell_).size();
  ASSERT_TRUE(event('d', abs("a.txt/child")));
  EXPECT_EQ(file_paths(cell_).size(), files);
}

TEST(EventsSeveralRoots, CreatedFilesCarryTheRootName) {
  TempDir t;
  write_file(t / "a/x.txt", "x");
  write_file(t / "b/y.txt", "y");
  auto roots = mt::Roots{{"a", (t / "a").string()}, {"b", (t / "b").string()}};
  auto cell = make_tree(roots);
  ASSERT_TRUE(build(cell));
  write_file(t / "b/sub/z.txt", "z");
  auto g = cell->tree.lock_or_panic();
  const std::string z = (t / "b/sub/z.txt").string();
  ASSERT_TRUE(g->apply_file_created(*g->relative_path(z), z));
  EXPECT_EQ(g->files.at(g->find_node(z)->key).path, "b/sub/z.txt");
  // A create event for a root's own directory keeps its files.
  const std::string b = (t / "b").string();
  ASSERT_TRUE(g->apply_file_created(*g->relative_path(b), b));
  EXPECT_TRUE(g->find_node((t / "b/y.txt").string()).has_value());
  EXPECT_EQ(hex(g->update_dirty_hashes()), hex(build(make_tree(roots))));
}

}  // namespace

// Rules that re-include ".git" (in .gitignore or .dorvilignore) bring none
// of its files into the tree, neither by the walk nor by a create event.
TEST(GitDirectory, NeverInTheTree) {
  IsolatedHome home;
  for (const char* rules : {"!.git\n", "!*\n!.*\n", "!.git/\n!.git/**\n"}) {
    for (const char* file : {".gitignore", ".dorvilignore"}) {
      SCOPED_TRACE(std::string(file) + ": " + rules);
      TempDir t;
      const fs::path w = t.path() / "w";
      ASSERT_EQ(std::system(("git init -q " + shell_quote(w.string())).c_str()), 0);
      write_file(w / "a.txt", "a");
      write_file(w / file, rules);
      auto cell = one_root(w);
      ASSERT_TRUE(build(cell));  // fresh stores
      ASSERT_TRUE(build(cell));  // the walk's root branch, with its ignore chain, wins
      auto files = file_paths(cell);
      std::sort(files.begin(), files.end());
      EXPECT_EQ(files, (std::vector<std::string>{std::string(file), "a.txt"}));
      write_file(w / ".git" / "new.txt", "n");
      auto g = cell->tree.lock_or_panic();
      ASSERT_TRUE(g->apply_file_created(".git/new.txt", (w / ".git/new.txt").string()));
      EXPECT_FALSE(g->find_node((w / ".git/new.txt").string()).has_value());
    }
  }
}
