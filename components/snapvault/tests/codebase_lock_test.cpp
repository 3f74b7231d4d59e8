#include "snapvault/engine/codebase_lock.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support.hpp"

namespace snapvault {
namespace {

using test::ScratchDir;
namespace fs = std::filesystem;

void write(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

// Every kind of entry of a store's codebases: a held codebase stays with its
// lock; the rest goes, links as links (their targets were never ours), and
// nothing moved aside is left behind. Once no one holds it, all goes.
TEST(CodebaseLock, RemoveUnheldKeepsOnlyHeldCodebases) {
  ScratchDir scratch;
  const fs::path codebases = scratch.path() / "codebases";
  const fs::path outside = scratch.path() / "outside";
  write(codebases / "idle/objects/f");
  write(codebases / "idle/snapshotter.lock");
  write(codebases / "unlocked/f");
  write(codebases / "stray-file");
  write(outside / "f");
  fs::create_directory_symlink(outside, codebases / "link");
  auto held = codebase_lock::take(codebases / "held");
  ASSERT_TRUE(held && *held);
  write(codebases / "held/objects/f");

  auto removal = codebase_lock::remove_unheld(codebases);
  EXPECT_TRUE(removal.failed.empty());
  ASSERT_EQ(removal.held.size(), 1u);
  EXPECT_EQ(removal.held[0], codebases / "held");
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(codebases)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"held"});
  EXPECT_TRUE(fs::exists(codebases / "held/objects/f"));
  EXPECT_TRUE(fs::exists(outside / "f"));
  auto again = codebase_lock::take(codebases / "held");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());

  held->reset();
  removal = codebase_lock::remove_unheld(codebases);
  EXPECT_TRUE(removal.held.empty());
  EXPECT_TRUE(removal.failed.empty());
  EXPECT_FALSE(fs::exists(codebases));
  EXPECT_TRUE(codebase_lock::remove_unheld(codebases).failed.empty());  // missing: nothing to do
}

}  // namespace
}  // namespace snapvault
