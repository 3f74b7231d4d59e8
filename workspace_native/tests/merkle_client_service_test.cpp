// The Merkle client's tree reads over trees made by hand: the simhash's
// votes and division, the ranking's name weights and limits.
#include <gtest/gtest.h>

#include <cmath>

#include "merkle_client_service.hpp"

namespace mt = merkle_tree;
using workspace_native::merkle::important_paths;
using workspace_native::merkle::name_weight;
using workspace_native::merkle::simhash;

namespace {

// A tree with one directory holding `files` (name and digest, or none).
mt::SharedMerkleTree flat_tree(const std::vector<std::pair<std::string, std::optional<mt::Digest>>>& files) {
  auto cell = std::make_shared<mt::MerkleTreeCell>(mt::Roots{{"", "/w"}});
  auto tree = cell->tree.lock().value();
  mt::BranchNode top = mt::BranchNode::make(true);
  for (const auto& file : files) {
    mt::FileHash hash = std::unexpected(mt::HashError{mt::HashError::Kind::Open, "gone"});
    if (file.second.has_value()) hash = file.second.value();
    top.children[file.first] = mt::NodeKey::file(tree->files.insert(mt::FileNode{file.first, std::move(hash), false}));
  }
  tree->root = tree->branches.insert(std::move(top));
  return cell;
}

mt::Digest filled(std::uint8_t byte) {
  mt::Digest d;
  d.fill(byte);
  return d;
}

}  // namespace

TEST(MerkleSimhash, VotesDividedInSinglePrecision) {
  mt::Digest mixed{};
  mixed[0] = 0x05;  // bits 0 and 2 of byte 0
  struct Case {
    std::vector<std::pair<std::string, std::optional<mt::Digest>>> files;
    std::vector<float> first_bits;  // elements 0..3
  };
  const std::vector<Case> cases = {
      {{{"a", mixed}}, {1, -1, 1, -1}},
      {{{"a", mixed}, {"b", std::nullopt}}, {0.5f, -0.5f, 0.5f, -0.5f}},
      {{{"a", filled(0xff)}, {"b", filled(0xff)}, {"c", filled(0x00)}}, {1.0f / 3, 1.0f / 3, 1.0f / 3, 1.0f / 3}},
  };
  for (const auto& c : cases) {
    auto v = simhash(flat_tree(c.files)).value();
    ASSERT_EQ(v.size(), 256u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(v[i], c.first_bits[i]) << c.files.size() << " files, bit " << i;
    for (float x : v) EXPECT_EQ(std::fabs(x), std::fabs(c.first_bits[1]));
  }
  EXPECT_TRUE(simhash(std::make_shared<mt::MerkleTreeCell>(mt::Roots{{"", "/w"}})).value().empty());
}

TEST(MerkleRanking, NameWeights) {
  const std::vector<std::pair<std::string, double>> cases = {
      {"readme.md", 1.0},          {"docs/README.MD", 1.0},      {"Readme.md", 1.0},
      {"package.json", 0.3},       {"Makefile", 0.3},            {"\xE2\x84\xAA" "akefile", 0.0},
      {"build.sbt", 0.3},          {"src/main.rs", 0.1},         {"lib.rs", 0.1},
      {"MAIN.CPP", 0.1},           {"main.\xE2\x84\xAAt", 0.1},  {"readme.txt", 0.0},
      {"\xff" "readme.md", 0.0},   {"", 0.0},                    {"src/..", 0.0},
  };
  for (const auto& [path, weight] : cases) EXPECT_EQ(name_weight(path), weight) << path;
}

TEST(MerkleRanking, LimitsAndOrder) {
  auto tree = flat_tree({{"a", filled(1)}, {"README.md", filled(2)}, {"main.go", filled(3)}});
  EXPECT_TRUE(important_paths(tree, 0).value().empty());
  EXPECT_EQ(important_paths(tree, 2).value().size(), 2u);
  auto all = important_paths(tree, -1).value();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"/w/README.md", "/w/a", "/w/main.go"}));
  EXPECT_TRUE(important_paths(std::make_shared<mt::MerkleTreeCell>(mt::Roots{{"", "/w"}}), 5).value().empty());
}
