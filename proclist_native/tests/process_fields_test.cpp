/*
 * Checks the parts of the scan that need no process table: the cmdline and environ parsers, the
 * unit conversions and the choice of root pids. Inputs are built in memory and passed straight to
 * the functions, mostly as tables of cases whose label or name is traced on failure. Apart from
 * the system's tick rate and page size, the expected values do not depend on the machine.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "scan.hpp"

namespace proclist {
namespace {

using namespace std::string_literals;

TEST(ParseCmdline, NameAndArguments) {
  struct Case {
    std::string data;
    std::string comm;
    std::string name;
    std::vector<std::string> args;
  };
  // The s suffix keeps embedded NUL bytes, where a plain literal would end at the first one. "30"
  // is a literal of its own because \0 directly followed by 30 would be read as the octal escape
  // \030.
  const Case cases[] = {
      {"/bin/sleep\0"s "30\0"s, "sleep", "/bin/sleep", {"/bin/sleep", "30"}},
      // empty runs between NUL bytes are not arguments
      {"node\0\0--x\0"s, "node", "node", {"node", "--x"}},
      // a kernel thread: no command line, the command name stands in
      {"", "kthreadd", "kthreadd", {}},
      {"", "", "<unknown>", {}},
      // a program that rewrote its title into one string with spaces
      {"postgres: writer process   "s, "postgres", "postgres: writer process   ",
       {"postgres: writer process   "}},
      // an empty first argument falls back to the command name
      {"\0arg\0"s, "prog", "prog", {"arg"}},
      // a command line cut off at the buffer end keeps the part read
      {"cmd\0partial-argu"s, "cmd", "cmd", {"cmd", "partial-argu"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessInfo info;
    // An old argument is planted to show that parseCmdline replaces the list and does not append
    // to it.
    info.args = {"stale"};
    parseCmdline(c.data, c.comm, info);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.args, c.args);
  }
}

TEST(ParseEnviron, FindsTheThreeIdentifiers) {
  struct Case {
    std::string label;
    std::string data;
    std::string extensionId;
    std::string conversationId;
    std::string requestId;
  };
  const Case cases[] = {
      {"all three among others",
       "PATH=/bin\0DORVIL_REQUEST_ID=req-1\0HOME=/root\0DORVIL_CONVERSATION_ID=conv-2\0"
       "DORVIL_SPAWNED_BY_EXTENSION_ID=ext.three\0"s,
       "ext.three", "conv-2", "req-1"},
      {"an empty value is skipped for a later non-empty one",
       "DORVIL_REQUEST_ID=\0X=1\0DORVIL_REQUEST_ID=later\0"s, "", "", "later"},
      {"the first non-empty value wins",
       "DORVIL_CONVERSATION_ID=first\0DORVIL_CONVERSATION_ID=second\0"s, "", "first", ""},
      {"nothing after a double NUL is examined",
       "A=1\0\0DORVIL_REQUEST_ID=hidden\0"s, "", "", ""},
      {"an empty environment", "", "", "", ""},
      {"names must match whole",
       "DORVIL_REQUEST_IDX=no\0XDORVIL_REQUEST_ID=no\0DORVIL_REQUEST_ID\0"s, "", "", ""},
      {"a value may hold '=' and runs to the end of unterminated data",
       "DORVIL_SPAWNED_BY_EXTENSION_ID=a=b\0DORVIL_REQUEST_ID=cut-of"s, "a=b", "", "cut-of"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProcessInfo info;
    // Must be gone afterwards even in the cases where no identifier is found.
    info.extensionId = "stale";
    parseEnviron(c.data, info);
    EXPECT_EQ(info.extensionId, c.extensionId);
    EXPECT_EQ(info.conversationId, c.conversationId);
    EXPECT_EQ(info.requestId, c.requestId);
  }
}

TEST(ResourceFigures, CpuTimeInMilliseconds) {
  // 1500 ticks at 100 per second are 15 seconds.
  EXPECT_EQ(cpuTimeMillis(1000, 500, 100), 15000u);
  EXPECT_EQ(cpuTimeMillis(1, 0, 3), 333u) << "the remainder is dropped";
  EXPECT_EQ(cpuTimeMillis(0, 0, 100), 0u);
  // The largest sum whose product with 1,000 fits, and one above it.
  EXPECT_EQ(cpuTimeMillis(18446744073709551u, 0, 1000), 18446744073709551u);
  // The sum is one above the limit, so it saturates before the division.
  EXPECT_EQ(cpuTimeMillis(18446744073709551u, 1, 1000), UINT64_MAX);
  // The sum itself overflows: it saturates rather than wrapping to a small value.
  EXPECT_EQ(cpuTimeMillis(UINT64_MAX, 5, 100), UINT64_MAX);
}

TEST(ResourceFigures, ResidentMemoryInWholeMebibytes) {
  EXPECT_EQ(residentMebibytes(25000, 4096), 97u);
  // One page short of a mebibyte; 256 pages of 4096 bytes are exactly 1048576.
  EXPECT_EQ(residentMebibytes(255, 4096), 0u);
  EXPECT_EQ(residentMebibytes(256, 4096), 1u);
  EXPECT_EQ(residentMebibytes(-1, 4096), 0u);
  // The byte count needs more than 64 bits, but the result fits: 4096 / 1048576 is 1 / 256.
  EXPECT_EQ(residentMebibytes(INT64_MAX, 4096), static_cast<std::uint64_t>(INT64_MAX) / 256);
}

TEST(ResourceFigures, SystemValuesArePositive) {
  EXPECT_GT(ticksPerSecond(), 0u);
  EXPECT_GT(pageSize(), 0u);
  // The second call returns the value stored by the first.
  EXPECT_EQ(ticksPerSecond(), ticksPerSecond());
}

TEST(SystemMemory, LinuxReportsNone) {
  SystemMemoryInfo info;
  EXPECT_FALSE(getSystemMemoryInfo(info));
}

TEST(RootSelection, AcceptsWholePositive32BitNumbersOnce) {
  struct Case {
    std::string label;
    std::vector<double> elements;
    std::vector<std::int32_t> roots;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // 4242 is the fallback passed to finish below, so it is expected wherever no element qualifies.
  // 2147483648.0 is one above the largest accepted pid.
  const Case cases[] = {
      {"nothing offered", {}, {4242}},
      {"none acceptable", {0, -5, 1.5, nan, inf, -inf, -0.0, 2147483648.0}, {4242}},
      {"the limits themselves", {1, 2147483647.0}, {1, 2147483647}},
      {"repeats ignored, order kept", {7, 3, 7, 3.0, 9}, {7, 3, 9}},
      {"bad elements among good", {nan, 12, 0.5, 13}, {12, 13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RootSelection selection;
    for (double element : c.elements) {
      // These lists are short, so neither limit may stop them.
      ASSERT_TRUE(selection.wantsMore());
      selection.offer(element);
    }
    EXPECT_EQ(std::move(selection).finish(4242), c.roots);
  }
}

TEST(RootSelection, StopsAtSixtyFourRootsOrAThousandTwentyFourElements) {
  RootSelection roots;
  int offered = 0;
  // Accepting pid 64 turns wantsMore false, so the loop ends with 64 offers although 100 were
  // available.
  for (int pid = 1; pid <= 100 && roots.wantsMore(); ++pid, ++offered) roots.offer(pid);
  EXPECT_EQ(offered, 64);
  const auto picked = std::move(roots).finish(1);
  ASSERT_EQ(picked.size(), 64u);
  EXPECT_EQ(picked.back(), 64);

  // Repeats don't count toward the 64.
  RootSelection repeats;
  // The values cycle through 1 to 10, so 200 offers leave ten roots, and 200 is also below the
  // element limit.
  for (int i = 0; i < 200 && repeats.wantsMore(); ++i) repeats.offer(i % 10 + 1);
  EXPECT_TRUE(repeats.wantsMore());

  RootSelection junk;
  int read = 0;
  // The 1024 NaN elements use up the whole budget, so the valid 5.0 that follows is not offered
  // and finish returns the fallback.
  for (int i = 0; i < 2000 && junk.wantsMore(); ++i, ++read) {
    junk.offer(i < 1024 ? std::numeric_limits<double>::quiet_NaN() : 5.0);
  }
  EXPECT_EQ(read, 1024);
  EXPECT_EQ(std::move(junk).finish(4242), std::vector<std::int32_t>{4242});
}

}  // namespace
}  // namespace proclist
