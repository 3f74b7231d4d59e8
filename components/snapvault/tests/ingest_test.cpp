#include "snapvault/objects/ingest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "test_support.hpp"

namespace snapvault {
namespace {

using namespace snapvault::test;
using pack::ingest::IngestItem;
using pack::ingest::ScanMetadata;
using pack::ingest::SkipReason;
using pack::ingest::write_path_blob;

constexpr std::uint64_t kMax = 1ull << 30;

void make_file(const fs::path& p, const std::string& content, mode_t mode) {
  write_file(p, content);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

// Modes and ids as git add records them; link blobs as git hashes the target.
TEST(BlobIngest, ModesAndIdsAgreeWithGit) {
  ScratchDir scratch;
  const fs::path repo = scratch.path() / "repo";
  ASSERT_EQ(sh("git init -q " + quote(repo.string())).status, 0);
  std::string big;
  for (unsigned i = 0; i < 300000; ++i) big += static_cast<char>('a' + (i * 7919u) % 26);
  make_file(repo / "exec", "#!/bin/sh\n", 0744);
  make_file(repo / "group", "group exec only\n", 0654);
  make_file(repo / "plain", "plain\n", 0644);
  make_file(repo / "empty", "", 0644);
  make_file(repo / "big", big, 0644);
  ASSERT_EQ(::symlink("target", (repo / "link").c_str()), 0);

  PackWriter writer(scratch.path() / "pack");
  const io::WorktreeRoot root(repo);
  std::map<std::string, std::string> ours;
  for (const char* name : {"exec", "group", "plain", "empty", "big", "link"}) {
    auto outcome = write_path_blob(writer, root, IngestItem{name, std::nullopt}, kMax);
    ASSERT_TRUE(outcome) << outcome.error().message();
    const auto* written = outcome->written();
    ASSERT_NE(written, nullptr) << name;
    ours[name] = fmt::format("{:o} {}", written->mode, written->id.hex());
  }
  auto packs = writer.finish();
  ASSERT_TRUE(packs);
  ASSERT_EQ(packs->size(), 1u);
  fs::path idx = packs->front();
  idx.replace_extension(".idx");
  EXPECT_EQ(sh("git verify-pack " + quote(idx.string()), true).status, 0);

  ASSERT_EQ(sh("cd " + quote(repo.string()) + " && git add -A").status, 0);
  std::map<std::string, std::string> theirs;
  std::istringstream lines(sh("git -C " + quote(repo.string()) + " ls-files -s").out);
  std::string mode, id, stage, name;
  while (lines >> mode >> id >> stage >> name) theirs[name] = mode + " " + id;
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours["exec"].substr(0, 6), "100755");
  EXPECT_EQ(ours["group"].substr(0, 6), "100644");
  EXPECT_EQ(ours["empty"], "100644 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391");
  EXPECT_EQ(ours["link"].substr(7),
            trim(sh("cd " + quote(repo.string()) + " && printf %s \"$(readlink link)\" | git hash-object --stdin").out));
}

TEST(BlobIngest, StatDataIsTheFilesOwn) {
  ScratchDir scratch;
  const fs::path f = scratch.path() / "f";
  make_file(f, "some bytes", 0644);
  PackWriter writer(scratch.path() / "pack");
  const io::WorktreeRoot root(scratch.path());
  auto outcome = write_path_blob(writer, root, IngestItem{"f", std::nullopt}, kMax);
  ASSERT_TRUE(outcome);
  const IndexStat& s = outcome->written()->stat;
  EXPECT_EQ(fmt::format("{} {} {} {} {} {}", s.mtime_sec, s.ctime_sec, s.ino, s.uid, s.gid, s.size),
            trim(sh("stat -c '%Y %Z %i %u %g %s' " + quote(f.string())).out));
  // With scan metadata, its mode and stat data are taken as they are.
  ScanMetadata scan{0100755, 10, IndexStat{1, 2, 3, 4, 5, 6, 7, 8, 10}};
  auto scanned = write_path_blob(writer, root, IngestItem{"f", scan}, kMax);
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->written()->mode, 0100755u);
  EXPECT_EQ(scanned->written()->stat, scan.stat);
  EXPECT_TRUE(writer.finish());
}

// Runs `body` in a child that has dropped to another user; its exit status
// is the skip reason seen (or 100 + an error).
int as_other_user(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(99);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(BlobIngest, SkipReasons) {
  ScratchDir scratch;
  const fs::path root = scratch.path() / "work";
  fs::create_directories(root);
  make_file(root / "regular", "x", 0644);
  make_file(root / "secret", "x", 0600);
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  fs::create_directories(root / "dir");
  {
    const int fd = ::open((root / "sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMax + 1)), 0);
    ::close(fd);
  }
  // Outside the worktree, reached through a link to a directory.
  const fs::path outside = scratch.path() / "outside";
  make_file(outside / "secret", "not ours", 0644);
  ASSERT_EQ(::symlink(outside.c_str(), (root / "escape").c_str()), 0);
  ASSERT_EQ(::symlink("target", (outside / "link").c_str()), 0);
  ScanMetadata link_scan{S_IFLNK | 0777, 6, {}};
  ScanMetadata huge_scan{S_IFREG | 0644, kMax + 1, {}};

  struct Case {
    IngestItem item;
    SkipReason reason;
  };
  const std::vector<Case> cases = {
      {{"gone", std::nullopt}, SkipReason::Vanished},
      {{"dir", std::nullopt}, SkipReason::Directory},
      {{"gone-but-scanned-huge", huge_scan}, SkipReason::TooLarge},  // never opened
      {{"sparse", std::nullopt}, SkipReason::TooLarge},
      {{"regular", link_scan}, SkipReason::UnreadableSymlink},
      {{"fifo", std::nullopt}, SkipReason::Unreadable},
      {{"regular/below", std::nullopt}, SkipReason::Unreadable},
      // Below a link the path is not in the worktree, whatever the scan saw.
      {{"escape/secret", std::nullopt}, SkipReason::Vanished},
      {{"escape/link", link_scan}, SkipReason::Vanished},
      {{"escape/link", std::nullopt}, SkipReason::Vanished},
      {{"../outside/secret", std::nullopt}, SkipReason::Unreadable},
  };
  fs::create_directories(root);
  PackWriter writer(scratch.path() / "pack");
  const io::WorktreeRoot worktree(root);
  for (const Case& c : cases) {
    auto outcome = write_path_blob(writer, worktree, c.item, kMax);
    ASSERT_TRUE(outcome) << c.item.path;
    EXPECT_EQ(outcome->skipped(), c.reason) << c.item.path;
  }
  EXPECT_FALSE(fs::exists(scratch.path() / "pack"));  // nothing touched the writer
  auto after = write_path_blob(writer, worktree, IngestItem{"regular", std::nullopt}, kMax);
  ASSERT_TRUE(after);
  EXPECT_NE(after->written(), nullptr);
  EXPECT_TRUE(writer.finish());

  const int seen = as_other_user([&] {
    PackWriter other(scratch.path() / "other-pack");
    auto outcome = write_path_blob(other, worktree, IngestItem{"secret", std::nullopt}, kMax);
    if (!outcome) return 100;
    return outcome->skipped() ? static_cast<int>(*outcome->skipped()) : 101;
  });
  EXPECT_EQ(seen, static_cast<int>(SkipReason::PermissionDenied));
}

// A file that changes while it is read is left out and cut out of the pack
// again; the writer goes on. Changes: a length other than fstat declared
// (/proc files say 0, /sys files 4096), and a worktree file grown, cut short
// or rewritten in place half-way through its read.
TEST(BlobIngest, FilesChangedWhileReadAreLeftOut) {
  ScratchDir scratch;
  const fs::path root = scratch.path() / "work";
  const std::string text(200000, 'x');  // four pieces
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"grown", [](const fs::path& f) { sh("printf more >> " + quote(f.string())); }},
      {"cut short", [](const fs::path& f) { fs::resize_file(f, 10); }},
      {"rewritten in place", [](const fs::path& f) { sh("printf y | dd of=" + quote(f.string()) + " conv=notrunc status=none"); }},
  };
  fs::create_directories(root);
  PackWriter writer(scratch.path() / "pack");
  const io::WorktreeRoot worktree(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path f = root / "f";
    make_file(f, text, 0644);
    sh("touch -d '10 seconds ago' " + quote(f.string()));  // a write now gives another time
    bool changed = false;
    writer.set_piece_hook([&] {
      if (!std::exchange(changed, true)) c.change(f);
    });
    auto outcome = write_path_blob(writer, worktree, IngestItem{"f", std::nullopt}, kMax);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->skipped(), SkipReason::Changed);
    EXPECT_FALSE(writer.poisoned());
  }
  writer.set_piece_hook({});
  auto status = write_path_blob(writer, io::WorktreeRoot("/proc/self"), IngestItem{"status", std::nullopt}, kMax);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->skipped(), SkipReason::Changed);
  const fs::path sys_file = "/sys/kernel/mm/transparent_hugepage/enabled";
  if (fs::exists(sys_file) && fs::file_size(sys_file) == 4096) {
    auto shrunk = write_path_blob(writer, io::WorktreeRoot(sys_file.parent_path()),
                                  IngestItem{sys_file.filename().string(), std::nullopt}, kMax);
    ASSERT_TRUE(shrunk);
    EXPECT_EQ(shrunk->skipped(), SkipReason::Changed);
  }

  make_file(root / "ok", "ok", 0644);
  auto ok = write_path_blob(writer, worktree, IngestItem{"ok", std::nullopt}, kMax);
  ASSERT_TRUE(ok && ok->written());
  auto packs = writer.finish();
  ASSERT_TRUE(packs && packs->size() == 1);
  fs::path idx = packs->front();
  idx.replace_extension(".idx");
  // git finds one object, "ok", and no trace of the entries given up.
  const auto listed = sh("git verify-pack -v " + quote(idx.string()) + " | grep -c ' blob '", true);
  EXPECT_EQ(trim(listed.out), "1");
  EXPECT_EQ(sh("git verify-pack " + quote(idx.string()), true).status, 0);
  EXPECT_EQ(trim(sh("git verify-pack -v " + quote(idx.string()) + " | awk '/ blob /{print $1}'").out),
            trim(sh("git hash-object " + quote((root / "ok").string())).out));
}

TEST(BlobIngest, CollisionReportPoisons) {
  ScratchDir scratch;
  make_file(scratch.path() / "f", "data", 0644);
  PackWriter writer(scratch.path() / "pack");
  writer.set_digest_filter([](base::Sha1Result& r) { r.collision = true; });
  auto outcome = write_path_blob(writer, io::WorktreeRoot(scratch.path()), IngestItem{"f", std::nullopt}, kMax);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "I/O error: SHA-1 collision attack detected");
  EXPECT_TRUE(writer.poisoned());
}

TEST(FileProbe, Kinds) {
  ScratchDir scratch;
  const fs::path root = scratch.path();
  make_file(root / "file", "abc", 0644);
  ASSERT_EQ(::symlink("nowhere", (root / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  using K = FileProbe::Kind;
  const std::vector<std::pair<fs::path, K>> table = {
      {root / "file", K::File},   {root / "link", K::File},          {root / "fifo", K::Other},
      {root, K::Directory},       {root / "missing", K::Missing},    {root / "file" / "below", K::Missing},
      {"/dev/null", K::Other},
  };
  for (const auto& [path, kind] : table) EXPECT_EQ(io::probe_file_type(path).kind, kind) << path;
  const FileProbe file = io::probe_file_type(root / "file");
  EXPECT_EQ(file.stat.size, 3u);
  EXPECT_TRUE(S_ISREG(file.mode));
  EXPECT_TRUE(S_ISLNK(io::probe_file_type(root / "link").mode));
}

}  // namespace
}  // namespace snapvault
