#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fake_proc.hpp"
#include "scan.hpp"

namespace proclist {
namespace {

using namespace std::string_literals;
using testing::FakeProc;
using Pids = std::vector<std::int32_t>;

// 1 ─┬─ 10 ─┬─ 100 ── 1000
//    │      └─ 101
//    └─ 11 ──── 110
// 2 ─── 20
// 50 (parent 49, which is not listed)
void addTree(const FakeProc& proc) {
  proc.addProcess(1, 0, "init");
  proc.addProcess(10, 1);
  proc.addProcess(11, 1);
  proc.addProcess(100, 10);
  proc.addProcess(101, 10);
  proc.addProcess(110, 11);
  proc.addProcess(1000, 100);
  proc.addProcess(2, 0, "kthreadd");
  proc.addProcess(20, 2);
  proc.addProcess(50, 49);
}

// Directory listing order is up to the file system; compare as sets where
// the walk order among siblings is not defined by the fixture.
Pids sorted(Pids pids) {
  std::sort(pids.begin(), pids.end());
  return pids;
}

TEST(DescendantWalk, EachRootThenItsDescendantsBreadthFirst) {
  FakeProc proc;
  addTree(proc);
  const LinuxProcScanner scanner(proc.path());

  const Pids all = scanner.getDescendantPids({10, 2}, true);
  ASSERT_EQ(all.size(), 6u) << "50 is reachable from no root";
  EXPECT_EQ(all[0], 10);
  EXPECT_EQ(sorted({all[1], all[2]}), (Pids{100, 101}));
  EXPECT_EQ(all[3], 1000) << "depth two comes after all of depth one";
  EXPECT_EQ(all[4], 2);
  EXPECT_EQ(all[5], 20);

  EXPECT_EQ(sorted(scanner.getDescendantPids({1}, false)), (Pids{10, 11, 100, 101, 110, 1000}));
}

TEST(DescendantWalk, RootsAreListedOnceAndMayBeMissing) {
  FakeProc proc;
  addTree(proc);
  const LinuxProcScanner scanner(proc.path());

  // 100 was already reached from 10; 10 repeated; 0 and negatives skipped;
  // 777 does not exist but is still listed as a root.
  const Pids pids = scanner.getDescendantPids({10, 100, 10, 0, -3, 777, 11}, true);
  EXPECT_EQ(pids.size(), 7u);
  EXPECT_EQ(pids[0], 10);
  EXPECT_EQ(sorted(Pids(pids.begin() + 1, pids.begin() + 4)), (Pids{100, 101, 1000}));
  EXPECT_EQ(pids[4], 777);
  EXPECT_EQ(pids[5], 11);
  EXPECT_EQ(pids[6], 110);
}

TEST(DescendantWalk, SkipsEntriesThatAreNotReadableProcesses) {
  FakeProc proc;
  proc.addProcess(5, 1);
  proc.write("self/stat", testing::statLine(6, "self", 1));  // not a pid name
  proc.write("0/stat", testing::statLine(0, "zero", 1));
  proc.write("2147483648/stat", testing::statLine(7, "big", 1));
  proc.write("8/stat", "garbage");                   // malformed
  proc.write("9/cmdline", "no stat here\0"s);        // vanished process
  proc.write("12/stat", "");                         // empty read
  proc.write("5x/stat", testing::statLine(13, "x", 1));
  proc.addProcess(14, 5);
  const LinuxProcScanner scanner(proc.path());

  EXPECT_EQ(scanner.getDescendantPids({1}, true), (Pids{1, 5, 14}));
  const LinuxProcessTreeSnapshot tree = scanner.snapshotTree();
  EXPECT_EQ(tree.entries.size(), 2u);
}

TEST(DescendantWalk, UnreadableProcGivesOnlyTheRoots) {
  const LinuxProcScanner scanner("/nonexistent/proc");
  EXPECT_EQ(scanner.getDescendantPids({3, 4, 3}, true), (Pids{3, 4}));
  EXPECT_TRUE(scanner.getDescendantPids({3}, false).empty());
}

TEST(DescendantWalk, OneRootContributesAtMost4096Pids) {
  FakeProc proc;
  // Root 1 with a wide first level (3000 children) and a second level below
  // the first child (2000 grandchildren): 5001 processes under one root.
  proc.addProcess(1, 0);
  for (std::int32_t pid = 2; pid <= 3001; ++pid) proc.addProcess(pid, 1);
  for (std::int32_t pid = 5000; pid < 7000; ++pid) proc.addProcess(pid, 2);
  // A second root with a child of its own still gets a fresh count.
  proc.addProcess(9000, 0);
  proc.addProcess(9001, 9000);
  const LinuxProcScanner scanner(proc.path());

  const Pids pids = scanner.getDescendantPids({1, 9000}, true);
  ASSERT_EQ(pids.size(), 4096u + 2u);
  EXPECT_EQ(pids[0], 1);
  // Breadth first: all 3000 children come before any grandchild, and the
  // cut falls among the grandchildren.
  EXPECT_EQ(sorted(Pids(pids.begin() + 1, pids.begin() + 3001)).back(), 3001);
  for (std::size_t i = 3001; i < 4096; ++i) ASSERT_GE(pids[i], 5000);
  EXPECT_EQ(pids[4096], 9000);
  EXPECT_EQ(pids[4097], 9001);

  // Without the root, the 4096 are all descendants.
  EXPECT_EQ(scanner.getDescendantPids({1}, false).size(), 4096u);
}

TEST(ProcessInformation, ReadsStatCommandLineAndEnvironment) {
  FakeProc proc;
  proc.write("42/stat", testing::statLine(42, "my) (tool", 7, 1000, 500, 25000));
  proc.write("42/cmdline", "/usr/bin/tool\0--flag\0value with space\0"s);
  proc.write("42/environ",
             "DORVIL_SPAWNED_BY_EXTENSION_ID=ext\0DORVIL_CONVERSATION_ID=c\0DORVIL_REQUEST_ID=r\0"s);
  proc.write("43/stat", testing::statLine(43, "kworker/0:1", 2));
  proc.write("43/cmdline", "");
  const LinuxProcScanner scanner(proc.path());

  ProcessInfo info;
  ASSERT_TRUE(scanner.getProcessInformation(42, info));
  EXPECT_EQ(info.pid, 42);
  EXPECT_EQ(info.ppid, 7);
  EXPECT_EQ(info.name, "/usr/bin/tool");
  EXPECT_EQ(info.args, (std::vector<std::string>{"/usr/bin/tool", "--flag", "value with space"}));
  EXPECT_EQ(info.cpuTimeMs, 15000u * 100 / ticksPerSecond());
  EXPECT_EQ(info.rssMB, residentMebibytes(25000, pageSize()));
  EXPECT_EQ(info.extensionId, "ext");
  EXPECT_EQ(info.conversationId, "c");
  EXPECT_EQ(info.requestId, "r");

  ProcessInfo kernel;
  ASSERT_TRUE(scanner.getProcessInformation(43, kernel));
  EXPECT_EQ(kernel.name, "kworker/0:1");
  EXPECT_TRUE(kernel.args.empty());
  EXPECT_EQ(kernel.extensionId, "");

  ProcessInfo gone;
  EXPECT_FALSE(scanner.getProcessInformation(44, gone));
}

TEST(ProcessInformation, LongFilesAreCutAtTheirBufferSize) {
  FakeProc proc;
  proc.addProcess(42, 1);
  proc.write("42/cmdline", "prog\0"s + std::string(5000, 'a') + "\0tail\0"s);
  // The identifier sits beyond the first 256 KiB of the environment.
  proc.write("42/environ", "PAD=" + std::string(kEnvironBufferSize, 'p') +
                               "\0DORVIL_REQUEST_ID=late\0"s);
  const LinuxProcScanner scanner(proc.path());

  ProcessInfo info;
  ASSERT_TRUE(scanner.getProcessInformation(42, info));
  ASSERT_EQ(info.args.size(), 2u);
  EXPECT_EQ(info.args[1].size(), kCmdlineBufferSize - 5);
  EXPECT_EQ(info.requestId, "");
}

TEST(ProcessScan, ProcessesThatVanishAreLeftOut) {
  // Read afresh, and completed from the listing's stat lines: either way a
  // process that exited between the walk and the per-process read is gone.
  for (const bool fromListing : {false, true}) {
    SCOPED_TRACE(fromListing ? "stat from the listing" : "stat read again");
    FakeProc proc;
    addTree(proc);
    const LinuxProcScanner scanner(proc.path());

    const LinuxProcessTreeSnapshot tree = scanner.snapshotTree();
    const Pids pids = descendantPids(tree, {10}, true);
    ASSERT_EQ(pids.size(), 4u);
    proc.remove(101);  // exits between the walk and the per-process read
    std::vector<std::int32_t> read;
    for (const ProcessInfo& info : fromListing ? readProcessInfos(scanner, tree, pids)
                                               : readProcessInfos(scanner, pids)) {
      read.push_back(info.pid);
    }
    EXPECT_EQ(sorted(read), (Pids{10, 100, 1000}));
    EXPECT_EQ(read.front(), 10);
  }
}

TEST(ProcessScan, OwnProcessFromTheRealProc) {
  const LinuxProcScanner scanner;
  const auto self = static_cast<std::int32_t>(::getpid());
  const std::vector<ProcessInfo> infos = scanProcessTrees(scanner, {self});
  ASSERT_FALSE(infos.empty());
  EXPECT_EQ(infos[0].pid, self);
  EXPECT_EQ(infos[0].ppid, static_cast<std::int32_t>(::getppid()));
  ASSERT_FALSE(infos[0].args.empty());
  EXPECT_EQ(infos[0].name, infos[0].args[0]);
  EXPECT_NE(infos[0].name.find("proclist_scan_tests"), std::string::npos);
}

}  // namespace
}  // namespace proclist
