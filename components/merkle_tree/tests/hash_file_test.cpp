// hash_file against node's TextDecoder + SHA-256, and its error texts.
#include <sys/stat.h>
#include <unistd.h>

#include "merkle_tree/hash_file.hpp"
#include "support.hpp"

namespace {

using namespace merkle_test;

TEST(HashFile, DigestsEqualNodesDecodedTextDigest) {
  TempDir t;
  std::string across(65535, 'a');
  across += "\xE2\x82\xAC";  // a three-byte sequence split by the first 64 KiB read
  across += std::string(70000, 'b') + "\xF0\x9F";
  std::string big(2097152, 'x');
  for (std::size_t i = 0; i < big.size(); i += 65533) big[i] = static_cast<char>(0xC3);  // ill-formed leads
  const std::vector<std::pair<std::string, std::string>> fixtures = {
      {"empty", ""},
      {"bom", "\xEF\xBB\xBFhello"},
      {"two-boms", "\xEF\xBB\xBF\xEF\xBB\xBFhello"},
      {"bom-only", "\xEF\xBB\xBF"},
      {"ill-formed", "\x61\x80\x62"},
      {"truncated-end", "abc\xE2\x82"},
      {"utf16-bom", "\xFF\xFEh\x00i\x00"},
      {"across-64k", across},
      {"limit", big},
      {"plain", "plain text \xC3\xA9\n"},
  };
  std::vector<std::string> paths;
  for (const auto& [name, bytes] : fixtures) {
    write_file(t / name, bytes);
    paths.push_back((t / name).string());
  }
  const auto expected = oracle("hash", paths, t.path());
  ASSERT_EQ(expected.size(), fixtures.size());
  for (std::size_t i = 0; i < fixtures.size(); ++i) {
    auto got = mt::hash_file(paths[i], fixtures[i].second.size());
    ASSERT_TRUE(got) << fixtures[i].first << ": " << got.error().message();
    EXPECT_EQ(mt::to_hex(*got), expected[i]) << fixtures[i].first;
  }
  // Valid UTF-8 without a byte-order mark hashes as its raw bytes.
  EXPECT_EQ(mt::to_hex(*mt::hash_file(paths.back(), 15)), mt::to_hex(mt::sha256(fixtures.back().second)));
}

TEST(HashFile, ErrorTexts) {
  TempDir t;
  write_file(t / "f", "x");
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  fs::create_symlink(t / "f", t / "link");
  struct Case {
    std::string path;
    std::uint64_t size;
    std::string text;
  };
  const Case cases[] = {
      {(t / "f").string(), 2097153, "file with 2097153 bytes is too large"},
      {t.path().string(), 4096, "Failed to read file: Is a directory (os error 21)"},
      {(t / "missing").string(), 1, "Failed to open file: No such file or directory (os error 2)"},
      // Opened without blocking and refused: a FIFO never stalls the caller.
      {(t / "fifo").string(), 0, "Failed to open file: not a regular file"},
      {"/dev/null", 0, "Failed to open file: not a regular file"},
      // A final symbolic link is not followed.
      {(t / "link").string(), 1, "Failed to open file: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    auto got = mt::hash_file(c.path, c.size);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message(), c.text);
  }
}

TEST(HashFile, NoLinkBelowTheGivenDirectoryIsFollowed) {
  TempDir t;
  write_file(t / "w/sub/deep/f.txt", "inside");
  write_file(t / "outside/secret.txt", "secret");
  fs::create_symlink(t / "outside", t / "w/sub/link");
  const std::string w = (t / "w").string();
  EXPECT_EQ(mt::hash_file((t / "w/sub/deep/f.txt").string(), 6, w), mt::sha256("inside"));
  auto through_link = mt::hash_file((t / "w/sub/link/secret.txt").string(), 6, w);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message(), "Failed to open file: Not a directory (os error 20)");
  EXPECT_EQ(mt::hash_file((t / "w/sub/none/f.txt").string(), 6, w).error().message(),
            "Failed to open file: No such file or directory (os error 2)");
  // Links above that directory are the workspace's own business.
  fs::create_symlink(t / "w", t / "alias");
  EXPECT_TRUE(mt::hash_file((t / "alias/sub/deep/f.txt").string(), 6, (t / "alias").string()));
}

TEST(HashFile, FileGrownPastTheLimitIsHashedUpToIt) {
  TempDir t;
  std::string bytes(2097152 + 100, 'q');
  write_file(t / "grown", bytes);
  auto got = mt::hash_file((t / "grown").string(), 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, mt::sha256(std::string_view(bytes).substr(0, 2097152)));
}

}  // namespace
