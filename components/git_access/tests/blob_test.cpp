#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "git_access/blob.hpp"
#include "test_support/git_fixture.hpp"

namespace varno::git {
namespace {

using testing::GitRepo;

// What a capped read hands out, and whether the size reached the hook that
// runs before a blob is inflated.
TEST(Blob, CappedReadsTellTheSizeBeforeInflatingOnlyWhatTheyRead) {
  GitRepo repo;
  repo.write("exact.txt", std::string(MAX_FILE_LEN, 'a'));
  repo.write("over.txt", std::string(MAX_FILE_LEN + 1, 'b'));
  repo.write("dir/small.txt", "small\n");
  repo.commit_all();
  auto repository = repo.open();
  auto odb = open_object_database(*repository);
  ASSERT_TRUE(odb);

  struct Case {
    std::string revision;
    std::optional<std::size_t> read;  // none: skipped
    std::optional<BlobSkip> skipped;
  };
  const Case cases[] = {
      {"HEAD:dir/small.txt", 6, std::nullopt},
      {"HEAD:exact.txt", MAX_FILE_LEN, std::nullopt},
      {"HEAD:over.txt", std::nullopt, BlobSkip::TooLarge},
      {"HEAD:dir", std::nullopt, BlobSkip::NotBlob},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.revision);
    std::optional<std::size_t> told;
    auto blob = read_blob_capped(**odb, repo.rev(c.revision), MAX_FILE_LEN, [&](std::size_t size) { told = size; });
    ASSERT_TRUE(blob) << blob.error().message();
    EXPECT_EQ(told, c.read);
    if (c.read) {
      ASSERT_TRUE(*blob);
      EXPECT_EQ((*blob)->bytes().size(), *c.read);
    } else {
      ASSERT_FALSE(*blob);
      EXPECT_EQ(blob->error(), c.skipped);
    }
  }
  bool called = false;
  EXPECT_FALSE(read_blob_capped(**odb, *Oid::from_hex("6666666666666666666666666666666666666666"), MAX_FILE_LEN,
                                [&](std::size_t) { called = true; }));
  EXPECT_FALSE(called);
}

// A large object libgit2 inflates lives in a mapping of its own, gone once
// the blob is dropped: no heap keeps it after the read.
TEST(Blob, LargeBlobsGoBackToTheSystemWhenDropped) {
  GitRepo repo;
  repo.write("large.txt", std::string(MAX_FILE_LEN, 'a'));
  repo.commit_all();
  auto repository = repo.open();
  auto odb = open_object_database(*repository);
  ASSERT_TRUE(odb);
  const auto page_of = [](const void* p) {
    return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t(::sysconf(_SC_PAGESIZE) - 1));
  };
  unsigned char resident = 0;
  void* page = nullptr;
  {
    auto blob = read_blob_capped(**odb, repo.rev("HEAD:large.txt"));
    ASSERT_TRUE(blob && *blob);
    ASSERT_EQ((*blob)->bytes().size(), MAX_FILE_LEN);
    page = page_of((*blob)->bytes().data() + MAX_FILE_LEN / 2);
    ASSERT_EQ(::mincore(page, 1, &resident), 0);
  }
  EXPECT_NE(::mincore(page, 1, &resident), 0) << "the blob's pages are still mapped";
}

}  // namespace
}  // namespace varno::git
