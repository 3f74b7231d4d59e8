#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "fake_proc.hpp"
#include "scan.hpp"

namespace proclist {
namespace {

using testing::statLine;

TEST(ParseSignedLongLong, ParsesSaturatesAndRejects) {
  struct Case {
    std::string text;
    bool ok;
    long long value;
    std::size_t consumed;  // bytes the read position advances on success
  };
  const Case cases[] = {
      {"  42 rest", true, 42, 4},
      {"\t-17", true, -17, 4},
      {"+5", true, 5, 2},
      {"9223372036854775807", true, LLONG_MAX, 19},
      {"99999999999999999999999 x", true, LLONG_MAX, 23},
      {"-99999999999999999999999", true, LLONG_MIN, 24},
      {"", false, 0, 0},
      {"   ", false, 0, 0},
      {"-", false, 0, 0},
      {"- 5", false, 0, 0},
      {"abc", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: '" + c.text + "'");
    const char* pos = c.text.data();
    long long value = 0;
    ASSERT_EQ(parseSignedLongLong(pos, c.text.data() + c.text.size(), value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(static_cast<std::size_t>(pos - c.text.data()), c.consumed);
    } else {
      EXPECT_EQ(pos, c.text.data()) << "a failed parse must not move the position";
    }
  }
}

TEST(ParseProcStat, ReadsTheFieldsItUses) {
  LinuxProcSnapshot s;
  ASSERT_TRUE(parseProcStat(statLine(321, "node", 7, 1000, 500, 25000), 99, s));
  EXPECT_EQ(s.pid, 99) << "the pid asked for, not the one in the file";
  EXPECT_EQ(s.ppid, 7);
  EXPECT_EQ(s.utime, 1000u);
  EXPECT_EQ(s.stime, 500u);
  EXPECT_EQ(s.rss, 25000);
  EXPECT_EQ(s.comm, "node");
}

TEST(ParseProcStat, CommandNameRunsToTheLastClosingParenthesis) {
  const std::string names[] = {"a) (b", "x (y) z", ") (", "((", "one two"};
  for (const std::string& name : names) {
    LinuxProcSnapshot s;
    ASSERT_TRUE(parseProcStat(statLine(5, name, 3, 11, 22, 33), 5, s)) << name;
    EXPECT_EQ(s.comm, name);
    EXPECT_EQ(s.ppid, 3) << name;
    EXPECT_EQ(s.utime, 11u) << name;
    EXPECT_EQ(s.rss, 33) << name;
  }
}

TEST(ParseProcStat, ShortLinesSucceedWithZeros) {
  struct Case {
    std::string text;
    std::int32_t ppid;
    std::uint64_t utime;
    std::uint64_t stime;
    std::int64_t rss;
  };
  const Case cases[] = {
      // ends after field 13
      {"12 (sh) S 4 12 12 0 -1 4194560 1 0 0 0\n", 4, 0, 0, 0},
      // ends after field 14
      {"12 (sh) S 4 12 12 0 -1 4194560 1 0 0 0 77", 4, 77, 0, 0},
      // ends after the state
      {"12 (sh) R", 0, 0, 0, 0},
      // ends after field 23: rss missing
      {"12 (sh) S 4 1 1 0 -1 0 0 0 0 0 8 9 0 0 20 0 1 0 5 6 \n", 4, 8, 9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LinuxProcSnapshot s;
    ASSERT_TRUE(parseProcStat(c.text, 12, s));
    EXPECT_EQ(s.comm, "sh");
    EXPECT_EQ(s.ppid, c.ppid);
    EXPECT_EQ(s.utime, c.utime);
    EXPECT_EQ(s.stime, c.stime);
    EXPECT_EQ(s.rss, c.rss);
  }
}

TEST(ParseProcStat, OutOfRangeValuesAreClamped) {
  LinuxProcSnapshot s;
  ASSERT_TRUE(parseProcStat("1 (x) S -3 0 0 0 0 0 0 0 0 0 99999999999999999999999 5", 1, s));
  EXPECT_EQ(s.ppid, 0) << "a negative parent is stored as 0";
  EXPECT_EQ(s.utime, UINT64_MAX);
  EXPECT_EQ(s.stime, 5u);

  ASSERT_TRUE(parseProcStat("1 (x) S 99999999999 0", 1, s));
  EXPECT_EQ(s.ppid, INT32_MAX);

  ASSERT_TRUE(parseProcStat("1 (x) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 -4", 1, s));
  EXPECT_EQ(s.rss, -4);
}

TEST(ParseProcStat, MalformedLinesFail) {
  const std::string cases[] = {
      "",
      "\n",
      "(sh) S 1",                       // no pid
      "12 sh S 1",                      // no "("
      "12 (sh S 1",                     // no ")"
      "12 () S 1",                      // empty command name
      "12 (sh)",                        // no state
      "12 (sh)   \n",                   // only white space after the name
      "12 (sh) S x",                    // ppid without digits
      "12 (sh) S 1 2 3 4 5 6 7 8 9 10 -1 12",  // negative utime
      "12 (sh) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 ?",  // bad rss
  };
  for (const std::string& text : cases) {
    LinuxProcSnapshot s;
    EXPECT_FALSE(parseProcStat(text, 12, s)) << "'" << text << "'";
  }
}

}  // namespace
}  // namespace proclist
