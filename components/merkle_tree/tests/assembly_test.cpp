// Branch digests and final assembly against the independent node script.
#include "support.hpp"

namespace {

using namespace merkle_test;

TEST(Assembly, RootDigestsEqualTheIndependentScript) {
  TempDir t;
  write_file(t / "one/a.txt", "alpha\n");
  write_file(t / "one/src/b.txt", "\xEF\xBB\xBF" "beta\x80\n");
  write_file(t / "one/src/deep/c.txt", "gamma");
  fs::create_directories(t / "one/empty/inner");
  write_file(t / "single/only.txt", "lonely");
  write_file(t / "two/x.txt", "x");
  fs::create_directories(t / "void");
  fs::create_directories(t / "void2");

  auto one = one_root(t / "one");
  EXPECT_EQ(hex(build(one)), oracle("tree", {(t / "one").string()}, t.path())[0]);
  {
    // The root holds a.txt, src and the empty directory, which adds no digest.
    auto g = one->tree.lock_or_panic();
    const auto& root = g->branches.at(*g->root);
    EXPECT_EQ(root.children.size(), 3u);
    EXPECT_FALSE(g->branches.at(g->find_node((t / "one/empty").string())->key).hash);
    EXPECT_FALSE(root.is_top_root);
  }

  // A single file: the root digest hashes the file's hex digest.
  const auto only = build(one_root(t / "single"));
  EXPECT_EQ(hex(only), mt::to_hex(mt::sha256(mt::to_hex(mt::sha256("lonely")))));

  auto roots2 = make_tree({{"one", (t / "one").string()}, {"two", (t / "two").string()}});
  EXPECT_EQ(hex(build(roots2)), oracle("tree", {(t / "one").string(), (t / "two").string()}, t.path())[0]);
  EXPECT_EQ(file_paths(roots2).size(), 4u);
  for (const auto& p : file_paths(roots2)) EXPECT_TRUE(p.starts_with("one/") || p.starts_with("two/")) << p;

  {
    auto g = roots2->tree.lock_or_panic();
    EXPECT_EQ(g->find_node("<root>")->key, *g->root);
    EXPECT_TRUE(g->branches.at(*g->root).is_top_root);
    EXPECT_EQ(g->branches.at(g->find_node((t / "two").string())->key).path, "two");
  }

  // Two roots, one without files: the other root's digest itself.
  auto half = make_tree({{"one", (t / "one").string()}, {"void", (t / "void").string()}});
  EXPECT_EQ(hex(build(half)), hex(build(one)));
  {
    auto g = half->tree.lock_or_panic();
    auto key = g->find_node((t / "void").string());
    ASSERT_TRUE(key);
    EXPECT_FALSE(g->branches.at(key->key).hash);
  }
  // Two roots without files: the digest of empty input.
  EXPECT_EQ(hex(build(make_tree({{"a", (t / "void").string()}, {"b", (t / "void2").string()}}))),
            mt::to_hex(mt::sha256("")));
}

TEST(Assembly, BranchHashRules) {
  mt::MerkleTree t(mt::Roots{{"", "/w"}});
  const mt::Digest d1 = mt::sha256("1"), d2 = mt::sha256("2");
  auto f1 = t.files.insert({"d/x", d1, false});
  auto f2 = t.files.insert({"d/y", d2, false});
  mt::BranchNode b;
  b.path = "d";
  b.children = {{"x", mt::NodeKey::file(f1)}, {"y", mt::NodeKey::file(f2)}};
  const auto lo = std::min(d1, d2), hi = std::max(d1, d2);
  EXPECT_EQ(t.branch_hash(b), mt::sha256(mt::to_hex(lo) + mt::to_hex(hi)));
  b.children = {{"renamed", mt::NodeKey::file(f2)}, {"other", mt::NodeKey::file(f1)}};
  EXPECT_EQ(t.branch_hash(b), mt::sha256(mt::to_hex(lo) + mt::to_hex(hi)));  // names do not count

  mt::BranchNode top = mt::BranchNode::make(true);
  EXPECT_EQ(t.branch_hash(top), mt::sha256(""));
  top.children = {{"x", mt::NodeKey::file(f1)}};
  EXPECT_EQ(t.branch_hash(top), d1);  // one child: its digest unchanged
  mt::BranchNode plain_root = mt::BranchNode::make(false);
  plain_root.children = top.children;
  EXPECT_EQ(t.branch_hash(plain_root), mt::sha256(mt::to_hex(d1)));
  mt::BranchNode empty_dir;
  empty_dir.path = "e";
  EXPECT_FALSE(t.branch_hash(empty_dir));
}

// Which empty-path branch becomes the root depends on slot numbers; so does
// whether a later creation right below the root sees the ignore rules.
TEST(Assembly, RootChoiceOnFreshAndClearedStores) {
  TempDir t;
  const fs::path w = t / "w";
  write_file(w / ".gitignore", "*.log\n");
  write_file(w / "a.txt", "a");
  write_file(w / "sub/b.txt", "b");
  auto cell = one_root(w);
  const auto first = build(cell);
  ASSERT_TRUE(first);
  write_file(w / "x.log", "log");
  {
    auto g = cell->tree.lock_or_panic();
    // Fresh stores: the assembly's own root branch won; it has no ignore chain.
    EXPECT_FALSE(g->branches.at(*g->root).ignore);
    ASSERT_TRUE(g->apply_file_created("x.log", (w / "x.log").string()));
    EXPECT_TRUE(g->find_node((w / "x.log").string()));
  }
  fs::remove(w / "x.log");
  const auto second = build(cell);
  EXPECT_EQ(hex(second), hex(first));
  write_file(w / "y.log", "log");
  auto g = cell->tree.lock_or_panic();
  // After a clear the walk's branch took the highest vacated slot and won.
  EXPECT_TRUE(g->branches.at(*g->root).ignore);
  ASSERT_TRUE(g->apply_file_created("y.log", (w / "y.log").string()));
  EXPECT_FALSE(g->find_node((w / "y.log").string()));
}

TEST(Assembly, TopBranchWinsWhenTheWalkGaveNoRootBranch) {
  mt::MerkleTree t(mt::Roots{{"", "/w"}});
  t.branches.insert(mt::BranchNode::make(false));
  t.branches.insert(mt::BranchNode::make(false));
  t.clear();  // vacant slots: 2 then 1
  const mt::Digest d = mt::sha256("a");
  t.files.insert({"a.txt", d, false});
  auto got = t.final_construction(-1);
  ASSERT_TRUE(got);
  // The top branch (slot 2) holds the step's empty-path branch besides a.txt.
  EXPECT_TRUE(t.branches.at(*t.root).is_top_root);
  std::vector<std::string> both{mt::to_hex(d), mt::to_hex(mt::sha256(""))};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(*got, mt::sha256(both[0] + both[1]));
}

TEST(Assembly, MissingParentBranchFails) {
  mt::MerkleTree t(mt::Roots{{"", "/w"}});
  t.files.insert({"a/b/c.txt", mt::sha256("c"), false});
  auto got = t.final_construction(-1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "missing parent branch for path at 'a/b'");
  EXPECT_TRUE(t.branches.at(*t.root).is_top_root);
  // With the grandparent present, the missing directory gets a branch.
  mt::MerkleTree u(mt::Roots{{"", "/w"}});
  u.files.insert({"a/b/c.txt", mt::sha256("c"), false});
  mt::BranchNode a;
  a.path = "a";
  u.branches.insert(std::move(a));
  EXPECT_EQ(u.final_construction(-1).value(),
            mt::sha256(mt::to_hex(mt::sha256(mt::to_hex(mt::sha256(mt::to_hex(mt::sha256("c"))))))));
}

// A path's parent is the one its components give, however its text spells
// them: "x//y/z" lies below "x/y", not below the branch spelt "x//y";
// "a/./g" lies in "a", and "a/b/." is "a/b", not a file in it.
TEST(Assembly, ParentsFollowComponentsNotText) {
  auto branch = [](mt::MerkleTree& t, std::string path) {
    mt::BranchNode b;
    b.path = std::move(path);
    return t.branches.insert(std::move(b));
  };
  mt::MerkleTree t(mt::Roots{{"", "/w"}});
  for (const char* p : {"", "x", "x//y", "x//y/z"}) branch(t, p);
  auto got = t.final_construction(-1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "missing parent branch for path at 'x//y/z'");

  mt::MerkleTree u(mt::Roots{{"", "/w"}});
  branch(u, "");
  const mt::BranchKey a = branch(u, "a");
  const mt::BranchKey ab = branch(u, "a/b");
  const mt::FileKey f = u.files.insert({"a/b/f", mt::sha256("f"), false});
  const mt::FileKey g = u.files.insert({"a/./g", mt::sha256("g"), false});
  u.files.insert({"a/b/.", mt::sha256("h"), false});
  ASSERT_TRUE(u.final_construction(-1));
  EXPECT_EQ(u.branches.at(a).children, (std::unordered_map<std::string, mt::NodeKey>{
                                            {"b", mt::NodeKey::branch(ab)}, {"g", mt::NodeKey::file(g)}}));
  EXPECT_EQ(u.branches.at(ab).children, (std::unordered_map<std::string, mt::NodeKey>{{"f", mt::NodeKey::file(f)}}));
}

// Directories the walk did not record are made for their files, many at
// once (the branch store grows meanwhile) and below one another: the digest
// and the links are those of the same tree with every directory recorded.
TEST(Assembly, DirectoriesMadeForFilesEqualRecordedOnes) {
  auto fill = [](mt::MerkleTree& t, bool record_all) {
    auto record = [&](const std::string& dir) {
      mt::BranchNode b;
      b.path = dir;
      t.branches.insert(std::move(b));
    };
    record("");
    record("a");
    for (int i = 0; i < 200; ++i) {
      const std::string dir = "a/d" + std::to_string(i);
      // One in three holds a file beside a directory that holds one too.
      t.files.insert({dir + "/f.txt", mt::sha256(std::to_string(i)), false});
      if (i % 3 == 0) t.files.insert({dir + "/in/g.txt", mt::sha256("g"), false});
      if (record_all) {
        record(dir);
        if (i % 3 == 0) record(dir + "/in");
      }
    }
  };
  mt::MerkleTree made(mt::Roots{{"", "/w"}});
  mt::MerkleTree recorded(mt::Roots{{"", "/w"}});
  fill(made, false);
  fill(recorded, true);
  const auto digest = recorded.final_construction(-1);
  ASSERT_TRUE(digest);
  ASSERT_EQ(made.final_construction(-1).value(), *digest);
  EXPECT_EQ(made.branches.size(), recorded.branches.size());
  for (const char* file : {"/w/a/d0/f.txt", "/w/a/d0/in/g.txt", "/w/a/d1/f.txt", "/w/a/d199/f.txt"}) {
    const auto node = made.find_node(file);
    ASSERT_TRUE(node) << file;
    EXPECT_TRUE(node->is_file());
  }
}

// Paths of several mebibytes in all, which linking hashes on several
// threads, link as the same tree with short names does: same digest (names
// do not count), the same nodes under the same parents, and a directory
// left unrecorded is made for its files.
TEST(Assembly, LongPathsLinkAsShortOnes) {
  auto fill = [](mt::MerkleTree& t, std::size_t name_length) {
    std::string dir;
    mt::BranchNode top;
    t.branches.insert(std::move(top));
    for (int level = 0; level < 60; ++level) {
      std::string name = "d" + std::to_string(level);
      name.resize(name_length, 'x');
      dir = dir.empty() ? name : dir + "/" + name;
      if (level % 7 != 3) {  // some levels are known only from their files
        mt::BranchNode b;
        b.path = dir;
        t.branches.insert(std::move(b));
      }
      for (int f = 0; f < 3; ++f)
        t.files.insert({dir + "/f" + std::to_string(f), mt::sha256(std::to_string(level * 3 + f)), false});
    }
    return dir;
  };
  mt::MerkleTree short_names(mt::Roots{{"", "/w"}});
  mt::MerkleTree long_names(mt::Roots{{"", "/w"}});
  const std::string short_bottom = fill(short_names, 4);
  const std::string long_bottom = fill(long_names, 2000);
  ASSERT_GT(long_bottom.size(), 100'000u);
  const auto digest = short_names.final_construction(-1);
  ASSERT_TRUE(digest);
  EXPECT_EQ(long_names.final_construction(-1).value(), *digest);
  EXPECT_EQ(long_names.branches.size(), short_names.branches.size());
  for (const std::string& file : {long_bottom + "/f2", long_bottom.substr(0, long_bottom.rfind('/')) + "/f0"}) {
    const auto node = long_names.find_node("/w/" + file);
    ASSERT_TRUE(node) << file.size();
    EXPECT_TRUE(node->is_file());
  }
}

TEST(Assembly, ClearedStoresHandOutSlotsFromTheTop) {
  TempDir t;
  for (int i = 0; i < 5; ++i) write_file(t / "w" / ("f" + std::to_string(i)), std::to_string(i));
  auto cell = one_root(t / "w");
  ASSERT_TRUE(build(cell));
  std::vector<std::uint32_t> before;
  {
    auto g = cell->tree.lock_or_panic();
    g->files.for_each([&](mt::FileKey k, const mt::FileNode&) { before.push_back(k.index); });
    g->clear();
    std::vector<std::uint32_t> reused;
    for (int i = 0; i < 6; ++i) reused.push_back(g->files.insert({"x", mt::sha256(""), false}).index);
    EXPECT_EQ(reused, (std::vector<std::uint32_t>{5, 4, 3, 2, 1, 6}));
  }
  EXPECT_EQ(before, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
}

}  // namespace
