// The node stores, path resolution, lookups and export of the tree model.
#include "support.hpp"

namespace {

using namespace merkle_test;
using K = mt::MerkleError::Kind;

TEST(SlotStore, VacatedSlotsAreReusedLastInFirstOutWithOddVersions) {
  mt::SlotStore<int> s;
  auto a = s.insert(1), b = s.insert(2), c = s.insert(3);
  EXPECT_EQ(a, (mt::SlotKey{1, 1}));
  EXPECT_EQ(c, (mt::SlotKey{3, 1}));
  EXPECT_EQ(s.remove(b), 2);
  EXPECT_FALSE(s.contains(b));
  EXPECT_EQ(s.insert(4), (mt::SlotKey{2, 3}));
  s.clear();  // vacates 1, 2, 3 in that order
  EXPECT_EQ(s.size(), 0u);
  std::vector<std::uint32_t> order;
  for (int i = 0; i < 4; ++i) order.push_back(s.insert(i).index);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 2, 1, 4}));
  std::vector<int> seen;
  s.for_each([&](mt::SlotKey, int v) { seen.push_back(v); });
  EXPECT_EQ(seen, (std::vector<int>{2, 1, 0, 3}));  // ascending slot order
  EXPECT_THROW(s.at(a), base::Panic);                 // a stale key
}

TEST(TreePaths, OneRoot) {
  mt::MerkleTree t(mt::Roots{{"", "/w"}});
  EXPECT_EQ(*t.root_for_path("anything/x"), "/w");
  EXPECT_EQ(*t.lookup_path("src/a.rs"), "/w/src/a.rs");
  EXPECT_EQ(*t.lookup_path(""), "/w/");
  EXPECT_EQ(*t.relative_path("/w//src/./a.rs"), "src/a.rs");
  EXPECT_EQ(*t.relative_path("/w"), "");
  EXPECT_EQ(t.relative_path("/ws/a").error().message(), "Path /ws/a not found in any root");
  EXPECT_EQ(t.find_node("/w/a").error().message(), "Empty tree");
}

TEST(TreePaths, SeveralRoots) {
  mt::MerkleTree t(mt::Roots{{"a", "/w/a"}, {"b", "/x/b"}});
  EXPECT_EQ(*t.lookup_path("a/src/f"), "/w/a/src/f");
  EXPECT_EQ(*t.lookup_path("a"), "/w/a/");
  EXPECT_EQ(*t.lookup_path(""), "<root>/");
  EXPECT_EQ(t.lookup_path("c/f").error().message(), "No matching root found for path: c/f");
  EXPECT_EQ(*t.relative_path("/x/b/f"), "b/f");
  EXPECT_EQ(*t.relative_path("/x/b"), "b");
  EXPECT_EQ(*t.relative_path("<root>"), "");
  EXPECT_EQ(t.relative_path("/w/ab/f").error().kind, K::NotInAnyRoot);
  mt::MerkleTree single(mt::Roots{{"only", "/w"}});
  EXPECT_THROW((void)single.root_for_path("x"), base::Panic);  // one root must have the empty name
}

TEST(TreePaths, IgnoreFilesAreRefused) {
  for (std::string p : {".gitignore", "a/.dorvilignore", "a/b/.dorvilindexingignore"})
    EXPECT_EQ(mt::check_not_ignore_file(p).error().message(),
              "cannot perform incremental update on an ignore file (" + p + ")");
  for (std::string p : {"a/.gitignore.bak", "a/..", "", ".gitignore/x"}) EXPECT_TRUE(mt::check_not_ignore_file(p)) << p;
}

TEST(TreeLookup, FindExportAndCollectOnABuiltTree) {
  TempDir t;
  write_file(t / "w/a.txt", "a");
  write_file(t / "w/src/b.txt", "b");
  write_file(t / "w/src/deep/c.txt", "c");
  fs::create_directories(t / "w/empty/inner");
  auto cell = one_root(t / "w");
  ASSERT_TRUE(build(cell));
  auto g = cell->tree.lock_or_panic();
  const std::string w = (t / "w").string();
  EXPECT_EQ(g->find_node(w)->key, *g->root);
  auto file = g->find_node(w + "/src/b.txt");
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->is_file());
  EXPECT_EQ(g->find_node(w + "/a.txt/more").error().message(), "path " + w + "/a.txt/more was not found");
  EXPECT_EQ(g->find_node(w + "/nope").error().kind, K::PathNotFound);

  auto src = g->find_node(w + "/src");
  std::vector<std::string> files;
  g->collect_dir_files(src->key, files);
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{w + "/src/b.txt", w + "/src/deep/c.txt"}));

  auto exported = g->export_node(mt::NodeKey::branch(*g->root));
  ASSERT_TRUE(exported && exported->children);
  EXPECT_EQ(exported->path, "");
  std::vector<std::string> names;
  for (const auto& c : *exported->children) names.push_back(c.path);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "src"}));  // "empty" holds no file
  EXPECT_EQ(exported->hash, mt::to_hex(*g->branches.at(*g->root).hash));
  auto b = g->export_node(*file);
  EXPECT_EQ(b->path, "src/b.txt");
  EXPECT_EQ(b->hash, mt::to_hex(mt::sha256("b")));
  EXPECT_FALSE(b->children);
  EXPECT_THROW(g->export_node(mt::NodeKey::file({999, 1})), base::Panic);
}

TEST(TreeLookup, LongPathsAlikeButForTheirMiddleStayApart) {
  // Tree paths over 256 bytes, of one length, that agree in their first 64
  // bytes and their last 192: each directory and file is still its own.
  TempDir t;
  const std::string head(60, 'h'), tail(200, 't');
  for (char k = '0'; k <= '9'; ++k) write_file(t / "w" / head / (std::string(10, 'm') + k) / tail / "f", std::string(1, k));
  auto cell = one_root(t / "w");
  ASSERT_TRUE(build(cell));
  auto g = cell->tree.lock_or_panic();
  const std::string w = (t / "w").string();
  for (char k = '0'; k <= '9'; ++k) {
    const std::string dir = w + "/" + head + "/" + std::string(10, 'm') + k + "/" + tail;
    auto file = g->find_node(dir + "/f");
    ASSERT_TRUE(file && file->is_file()) << k;
    EXPECT_EQ(g->files.at(file->key).hash, mt::sha256(std::string(1, k)));
    std::vector<std::string> files;
    g->collect_dir_files(g->find_node(dir)->key, files);
    EXPECT_EQ(files, std::vector<std::string>{dir + "/f"});
  }
}

TEST(TreeLookup, ExportOfAFailedFileHasNoHash) {
  mt::MerkleTree t(mt::Roots{{"", "/w"}});
  t.files.insert(mt::FileNode{"d/big", std::unexpected(mt::HashError{mt::HashError::Kind::TooLarge, "x"}), false});
  mt::BranchNode d;
  d.path = "d";
  t.branches.insert(std::move(d));
  ASSERT_TRUE(t.final_construction(-1));
  auto e = t.export_node(mt::NodeKey::branch(*t.root));
  ASSERT_EQ(e->children->size(), 1u);
  const auto& dir = e->children->front();
  EXPECT_FALSE(dir.hash);  // no child with a digest
  ASSERT_EQ(dir.children->size(), 1u);
  EXPECT_EQ(dir.children->front().path, "d/big");
  EXPECT_FALSE(dir.children->front().hash);
  // The directory contributes nothing: the root digest is that of empty input.
  EXPECT_EQ(t.branches.at(*t.root).hash, mt::sha256(""));
}

TEST(TreeLock, PoisonedLockGivesTheServiceError) {
  auto cell = one_root("/w");
  std::thread([&] {
    try {
      auto g = cell->tree.lock_or_panic();
      g->export_node(mt::NodeKey::file({5, 1}));
    } catch (const base::Panic&) {
    }
  }).join();
  auto g = cell->tree.lock();
  ASSERT_FALSE(g);
  EXPECT_EQ(mt::merkle_lock_error(g.error()).message(),
            "Failed to acquire lock on MerkleTree: poisoned lock: another task failed inside");
}

}  // namespace
