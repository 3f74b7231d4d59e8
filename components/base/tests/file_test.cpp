#include "base/file.hpp"
#include "base/background_file_writer.hpp"
#include "base/page_cache_warmer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace base {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path scratch_file(const char* name) {
  return fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(::getpid()));
}

TEST(FileWriter, SmallAndOversizedWritesLandInOrder) {
  const fs::path path = scratch_file("base-file-writer");
  FileWriter writer(8);
  ASSERT_TRUE(writer.create(path));
  const std::string big(100, 'x');
  for (std::string_view part : {std::string_view("abc"), std::string_view("defgh"), std::string_view(big),
                                std::string_view("z")})
    ASSERT_TRUE(writer.write(part));
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(read_all(path), "abcdefgh" + big + "z");

  ASSERT_TRUE(write_file(path, "short"));  // truncates
  EXPECT_EQ(read_all(path), "short");
  fs::remove(path);
}

TEST(FileWriter, ErrorsAreTheSystemsCodes) {
  FileWriter writer(8);
  auto created = writer.create("/nonexistent-dir/file");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), std::errc::no_such_file_or_directory);
  auto written = write_file("/nonexistent-dir/file", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), std::errc::no_such_file_or_directory);
}

TEST(BackgroundFileWriter, WritesLandInOrderAndAHeaderLast) {
  const fs::path path = scratch_file("base-background-writer");
  // Buffers of 8 bytes: most writes fill several and wait for one back.
  BackgroundFileWriter writer(8);
  ASSERT_TRUE(writer.create(path));
  std::string expected = "........";
  ASSERT_TRUE(writer.write(expected));
  for (int i = 0; i < 200; ++i) {
    const std::string part(static_cast<std::size_t>(i % 23), static_cast<char>('a' + i % 26));
    ASSERT_TRUE(writer.write(part));
    expected += part;
  }
  ASSERT_TRUE(writer.write_at(0, "HEADER"));
  ASSERT_TRUE(writer.write("tail"));
  ASSERT_TRUE(writer.finish());
  expected.replace(0, 6, "HEADER");
  EXPECT_EQ(read_all(path), expected + "tail");
  fs::remove(path);
}

TEST(BackgroundFileWriter, AFailedWriteIsReturnedLater) {
  BackgroundFileWriter writer(8);
  ASSERT_TRUE(writer.create("/dev/full"));
  std::expected<void, std::error_code> result;
  for (int i = 0; i < 100 && result; ++i) result = writer.write("0123456789");
  if (result) result = writer.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), std::errc::no_space_on_device);
  EXPECT_FALSE(writer.finish());  // the failure sticks

  BackgroundFileWriter missing(8);
  auto created = missing.create("/nonexistent-dir/file");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), std::errc::no_such_file_or_directory);
}

TEST(BackgroundFileWriter, DestroyedUnfinishedEndsItsThread) {
  const fs::path path = scratch_file("base-background-writer-dropped");
  {
    BackgroundFileWriter writer(8);
    ASSERT_TRUE(writer.create(path));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(writer.write("0123456789"));
  }
  EXPECT_LE(fs::file_size(path), 1000u);
  fs::remove(path);
}

// A writer warming its file's pages ahead ends with exactly what it wrote:
// the file is extended ahead of the writes and cut back at the end. A
// scratch directory on a file system the warmer leaves alone still checks
// the writes.
TEST(BackgroundFileWriter, AWarmedFileEndsWhereItsWritesEnd) {
  const fs::path path = scratch_file("base-background-writer-warmed");
  // 4 KB buffers, warming up to 2 MB ahead on two threads.
  BackgroundFileWriter writer(4096, PageWarming{2 << 20, 2});
  ASSERT_TRUE(writer.create(path));
  std::string expected(16, '.');
  ASSERT_TRUE(writer.write(expected));
  for (int i = 0; expected.size() < (9u << 20) + 5; ++i) {
    const std::string part(static_cast<std::size_t>(1000 + i % 977), static_cast<char>('a' + i % 26));
    ASSERT_TRUE(writer.write(part));
    expected += part;
  }
  ASSERT_TRUE(writer.write_at(0, "HEADER"));
  ASSERT_TRUE(writer.finish());
  expected.replace(0, 6, "HEADER");
  EXPECT_EQ(fs::file_size(path), expected.size());
  EXPECT_TRUE(read_all(path) == expected);
  fs::remove(path);
}

TEST(PageCacheWarmer, ExtendsTheFileAheadOnceStartedAndCutsItBack) {
  const fs::path path = scratch_file("base-page-warmer");
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  ASSERT_TRUE(fd);
  if (!PageCacheWarmer::supports(fd.get())) {
    fs::remove(path);
    GTEST_SKIP() << "the scratch directory's file system is not warmed";
  }
  constexpr std::uint64_t kMiB = 1 << 20;
  {
    PageCacheWarmer warmer(fd.get(), PageWarming{16 * kMiB, 2});
    // Small files are left alone.
    warmer.advance(1 * kMiB);
    EXPECT_EQ(fs::file_size(path), 0u);
    // As far ahead as the writer has come, up to the window.
    warmer.advance(6 * kMiB);
    EXPECT_EQ(fs::file_size(path), 12 * kMiB);
    warmer.advance(40 * kMiB);
    EXPECT_EQ(fs::file_size(path), 56 * kMiB);
    warmer.stop(40 * kMiB + 3);
    EXPECT_EQ(fs::file_size(path), 40 * kMiB + 3);
  }
  // What was warmed holds zeros; nothing beyond the cut came back.
  EXPECT_EQ(read_all(path), std::string(40 * kMiB + 3, '\0'));
  fs::remove(path);
}

TEST(UniqueFd, ClosesOnceAndHandsOver) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const int raw = fd.get();
  UniqueFd moved(std::move(fd));
  EXPECT_FALSE(fd);
  EXPECT_EQ(moved.get(), raw);
  EXPECT_TRUE(moved.close());
  EXPECT_FALSE(moved);
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed
  EXPECT_TRUE(moved.close());             // nothing held: nothing to report
}

}  // namespace
}  // namespace base
