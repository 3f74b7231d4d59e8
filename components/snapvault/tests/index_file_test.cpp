#include "snapvault/index/index_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace snapvault {
namespace {

using test::ScratchDir;
using test::quote;
using test::read_file;
using test::sh;

constexpr const char* kEmptyBlob = "e69de29bb2d1d6434b8b29ae5a4b9d0bb8f1ffc7";

index::IndexEntry entry(std::uint32_t flags = 0) {
  index::IndexEntry e;
  e.mode = 0100644;
  e.id = *Oid::from_hex(kEmptyBlob);
  e.flags = flags;
  e.stat.mtime_sec = 1700000000;
  return e;
}

std::uint32_t be32_at(const std::string& s, std::size_t at) {
  return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint8_t(s[at + 3]);
}

std::string ls_files(const std::filesystem::path& index_path, const std::string& args = "--stage") {
  // Run inside the scratch repository beside the index, which lists every path.
  return sh("cd " + quote(index_path.parent_path().string()) + " && GIT_INDEX_FILE=" + quote(index_path.string()) +
            " git ls-files " + args + " 2>&1")
      .out;
}

TEST(IndexFileWrite, EmptyIndexIsHeaderAndChecksum) {
  ScratchDir dir;
  auto index = SecondaryIndex::fresh(dir.path() / "secondary-index");
  ASSERT_TRUE(finalize_index(index, true).value());
  const std::string bytes = read_file(index.path());
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(bytes.substr(0, 4), "DIRC");
  EXPECT_EQ(be32_at(bytes, 4), 2u);
  EXPECT_EQ(be32_at(bytes, 8), 0u);
  EXPECT_TRUE(index.write_time().has_value());
}

// Entries end with 1, 8 and 2 NUL bytes for paths of 1, 2 and 8 bytes; git
// reads them back, and so does our decoder.
TEST(IndexFileWrite, PaddingAndGitReadsIt) {
  ScratchDir dir;
  sh("git init -q " + quote(dir.path().string()));
  auto index = SecondaryIndex::fresh(dir.path() / "secondary-index");
  index.append(entry(), "a");
  index.append(entry(), "bb");
  index.append(entry(), "cccccccc");
  index.append(entry(index::kEntryRemoved), "gone");
  index.sort();
  ASSERT_TRUE(finalize_index(index, true).value());
  EXPECT_EQ(index.size(), 3u);
  const std::string bytes = read_file(index.path());
  ASSERT_EQ(bytes.size(), 12u + 64 + 72 + 72 + 20);
  EXPECT_EQ(bytes.substr(12 + 62, 2), std::string("a\0", 2));
  EXPECT_EQ(bytes.substr(12 + 64 + 62, 10), std::string("bb\0\0\0\0\0\0\0\0", 10));
  EXPECT_EQ(ls_files(index.path()),
            std::string("100644 ") + kEmptyBlob + " 0\ta\n100644 " + kEmptyBlob + " 0\tbb\n100644 " + kEmptyBlob +
                " 0\tcccccccc\n");
  const std::string debug = ls_files(index.path(), "--stage --debug");
  EXPECT_NE(debug.find("mtime: 1700000000:0"), std::string::npos) << debug;

  auto reopened = SecondaryIndex::open(index.path());
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(reopened->size(), 3u);
  EXPECT_EQ(reopened->state().checksum, index.state().checksum);
}

TEST(IndexFileWrite, LongPathAndSkipWorktree) {
  ScratchDir dir;
  sh("git init -q " + quote(dir.path().string()));
  auto index = SecondaryIndex::fresh(dir.path() / "secondary-index");
  const std::string long_path = std::string(4000, 'd') + "/" + std::string(999, 'f');
  index.append(entry(), long_path);
  index.append(entry(index::kEntrySkipWorktree), "s");
  index.append(entry(), "t");
  index.sort();
  ASSERT_TRUE(finalize_index(index, true).value());
  const std::string bytes = read_file(index.path());
  EXPECT_EQ(be32_at(bytes, 4), 3u);
  EXPECT_EQ(index.state().version, 3u);
  // The long path comes first: its flags read 0xFFF in the low 12 bits.
  EXPECT_EQ(be32_at(bytes, 12 + 60) >> 16 & 0xFFF, 0xFFFu);
  const std::size_t second = 12 + ((62 + long_path.size()) / 8 + 1) * 8;
  EXPECT_EQ((be32_at(bytes, second + 60) >> 16) & 0x4000, 0x4000u);  // extended
  EXPECT_EQ(be32_at(bytes, second + 60) & 0xFFFF, 0x4000u);          // skip-worktree word
  EXPECT_EQ(bytes.substr(second + 64, 1), "s");
  const std::size_t third = second + 72;  // 62 + 2 + 1, padded to 72
  EXPECT_EQ((be32_at(bytes, third + 60) >> 16) & 0x4000, 0u);
  EXPECT_EQ(bytes.substr(third + 62, 1), "t");
  const std::string listed = ls_files(index.path(), "-v");
  EXPECT_NE(listed.find("S s\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("H " + long_path + "\n"), std::string::npos);
}

TEST(IndexFileWrite, RemovedEntriesDropWithOrWithoutWrite) {
  ScratchDir dir;
  auto index = SecondaryIndex::fresh(dir.path() / "secondary-index");
  index.append(entry(index::kEntryRemoved), "x");
  ASSERT_FALSE(finalize_index(index, false).value());
  EXPECT_EQ(index.size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(index.path()));
  index.append(entry(index::kEntryRemoved), "y");
  ASSERT_TRUE(finalize_index(index, true).value());
  EXPECT_EQ(be32_at(read_file(index.path()), 8), 0u);
}

TEST(IndexFileWrite, ExistingLockFailsAtOnceAndKeepsTheFile) {
  ScratchDir dir;
  auto index = SecondaryIndex::fresh(dir.path() / "secondary-index");
  ASSERT_TRUE(finalize_index(index, true).value());
  const std::string before = read_file(index.path());
  test::write_file(dir.path() / "secondary-index.lock", "");
  index.append(entry(), "a");
  auto result = finalize_index(index, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "failed to write index at " + index.path().string());
  EXPECT_EQ(read_file(index.path()), before);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "secondary-index.lock"));
}

TEST(PrimaryIndexLoad, ShortZeroChecksumAndSplitIndexes) {
  ScratchDir dir;
  test::write_file(dir.path() / "short", "0123456789");
  EXPECT_FALSE(index::load_index_file(dir.path() / "short").has_value());
  EXPECT_FALSE(index::load_index_file(dir.path() / "missing").has_value());

  // A file written without a checksum is read unchecked.
  auto index = SecondaryIndex::fresh(dir.path() / "plain");
  index.append(entry(), "a");
  ASSERT_TRUE(finalize_index(index, true).value());
  std::string bytes = read_file(index.path());
  bytes.replace(bytes.size() - 20, 20, std::string(20, '\0'));
  test::write_file(dir.path() / "zeroed", bytes);
  auto zeroed = index::load_index_file(dir.path() / "zeroed");
  ASSERT_TRUE(zeroed.has_value());
  EXPECT_EQ(zeroed->index.entries.size(), 1u);
  EXPECT_TRUE(zeroed->mtime.has_value());
  // A corrupt file with a checksum is no source.
  test::write_file(dir.path() / "corrupt", read_file(index.path()).replace(20, 1, "\x7f"));
  EXPECT_FALSE(index::load_index_file(dir.path() / "corrupt").has_value());

  // A split index is resolved with its shared part: deletions, replacements
  // and additions made after the split all show.
  const std::string repo = (dir.path() / "repo").string();
  const std::string git = "git -C " + quote(repo) + " ";
  ASSERT_EQ(sh("git init -q " + quote(repo) + " && cd " + quote(repo) +
               " && for f in a b c d e; do echo $f > $f; done && git add . && git update-index --split-index"
               " && echo changed > b && rm c && echo new > f && git add -A")
                .status,
            0);
  ASSERT_NE(read_file(dir.path() / "repo/.git/index").find("link"), std::string::npos);
  auto split = index::load_named_index_file("repo", dir.path() / "repo/.git/index");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->name, "repo");
  std::string listed;
  for (const auto& e : split->index.entries)
    listed += fmt::format("{:o} {} {}\t{}\n", e.mode, e.id.hex(), e.stage(), split->index.path_of(e));
  EXPECT_EQ(listed, sh(git + "ls-files --stage").out);
}

}  // namespace
}  // namespace snapvault
