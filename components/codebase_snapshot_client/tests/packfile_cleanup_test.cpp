#include <gtest/gtest.h>

#include "codebase_snapshot_client/packfile.hpp"
#include "test_support/scratch.hpp"

namespace codebase_snapshot_client {
namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;
using test_support::write_file;

struct Staging {
  ScratchDir scratch{"snapshot-cleanup"};
  fs::path dir = scratch.path() / "codebases" / "c" / "staging";
  std::string pack = (dir / "pack-1.pack").string();
  std::string idx = (dir / "pack-1.idx").string();
  Staging() {
    write_file(pack, "P");
    write_file(idx, "I");
  }
  std::string cleanup(const std::string& path) {
    auto done = cleanup_packfile(dir, path);
    return done ? "ok" : done.error().message();
  }
};

TEST(CleanupPackfile, RemovesThePairOnceThenIsANoOp) {
  Staging s;
  EXPECT_EQ(s.cleanup(s.idx), "ok");
  EXPECT_FALSE(fs::exists(s.pack));
  EXPECT_FALSE(fs::exists(s.idx));
  EXPECT_EQ(s.cleanup(s.idx), "ok");

  write_file(s.pack, "P");  // an index already gone
  EXPECT_EQ(s.cleanup(s.pack), "ok");
  EXPECT_FALSE(fs::exists(s.pack));
}

TEST(CleanupPackfile, RefusesEverythingButAPairDirectlyInStaging) {
  Staging s;
  const fs::path nested = s.dir / "sub" / "pack-2.pack";
  const fs::path outside = s.scratch.path() / "pack-3.pack";
  const fs::path keep = s.dir / "pack-1.keep";
  write_file(nested, "N");
  write_file(outside, "O");
  write_file(keep, "K");
  fs::create_symlink(s.dir, s.scratch.path() / "via-link");

  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {nested.string(), "I/O error: Cannot cleanup file outside upload directory root: " + nested.string()},
      {outside.string(), "I/O error: Cannot cleanup file outside upload directory root: " + outside.string()},
      {(s.dir / "sub" / ".." / ".." / "pack-3.pack").string(),
       "I/O error: Cannot cleanup file outside upload directory root: " + (s.dir / "sub/../../pack-3.pack").string()},
      {keep.string(), "I/O error: Path must have .pack or .idx extension: " + keep.string()},
      {(s.dir / ".pack").string(), "I/O error: Path must have .pack or .idx extension: " + (s.dir / ".pack").string()},
      {"/", "I/O error: Path has no filename: /"},
      {(s.dir / "..").string(), "I/O error: Path has no filename: " + (s.dir / "..").string()},
      {(s.dir / "missing-dir" / "pack-9.pack").string(), "ok"},
      {(s.pack + "/sub/x.pack"),
       "I/O error: Cannot resolve parent of " + s.pack + "/sub/x.pack: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) EXPECT_EQ(s.cleanup(c.path), c.expected) << c.path;
  for (const fs::path& p : {nested, outside, keep, fs::path(s.pack), fs::path(s.idx)}) EXPECT_TRUE(fs::exists(p)) << p;

  // A link to the staging directory resolves to it.
  EXPECT_EQ(s.cleanup((s.scratch.path() / "via-link" / "pack-1.pack").string()), "ok");
  EXPECT_FALSE(fs::exists(s.pack));
}

TEST(CleanupPackfile, RefusalsAreInvalidInputOrPermissionDenied) {
  Staging s;
  auto outside = cleanup_packfile(s.dir, (s.scratch.path() / "x.pack").string());
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(std::get<OperationError::Io>(outside.error().value).error.kind(), snapvault::IoErrorKind::PermissionDenied);
  auto keep = cleanup_packfile(s.dir, (s.dir / "x.keep").string());
  ASSERT_FALSE(keep.has_value());
  EXPECT_EQ(std::get<OperationError::Io>(keep.error().value).error.kind(), snapvault::IoErrorKind::InvalidInput);
}

}  // namespace
}  // namespace codebase_snapshot_client
