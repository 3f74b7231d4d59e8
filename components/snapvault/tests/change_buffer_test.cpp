#include "snapvault/engine/change_buffer.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace snapvault {
namespace {

TEST(ChangeBuffer, OverflowEmptiesTheSetOnceAndKeepsTheNotes) {
  auto log = std::make_shared<test::CapturingDispatcher>("snapvault::engine::snapshotter::change");
  base::log::DefaultGuard guard(log);
  ChangeBuffer buffer(3, false);
  for (const char* p : {"a", "b", "a", "c"}) buffer.record(p);
  EXPECT_EQ(buffer.size(), 3u);  // the repeated "a" is kept once
  buffer.record("d");
  EXPECT_TRUE(buffer.overflowed());
  EXPECT_EQ(buffer.size(), 0u);
  buffer.record("e");
  buffer.record("sub/.dorvilignore");  // still noted after the overflow
  ASSERT_EQ(log->events().size(), 1u);
  EXPECT_EQ(log->events()[0].message, "Change buffer overflowed, clearing and forcing full scan");
  EXPECT_EQ(log->events()[0].fields["max_capacity"], "3");

  auto taken = buffer.take();
  EXPECT_TRUE(taken.overflowed);
  EXPECT_TRUE(taken.ignore_source_changed);
  EXPECT_TRUE(taken.pending.empty());
  EXPECT_FALSE(buffer.overflowed());
  EXPECT_FALSE(buffer.ignore_source_changed());
  buffer.record("x");
  EXPECT_EQ(buffer.take().pending.size(), 1u);  // the capacity stays
}

TEST(ChangeBuffer, IgnoreSourcesAndGitmodules) {
  struct Case {
    const char* path;
    bool respect_git;
    bool ignore_changed;
    bool gitmodules_changed;
  };
  const Case cases[] = {
      {".dorvilignore", false, true, false},        {"deep/dir/.dorvilignore", false, true, false},
      {"src/.gitignore", true, true, false},        {"src/.gitignore", false, false, false},
      {".GitIgnore", true, false, false},           {".DorvilIgnore", false, false, false},
      {".gitmodules", false, false, true},          {"sub/.gitmodules", false, false, false},
      {"a/.dorvilignore.bak", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ChangeBuffer buffer(10, c.respect_git);
    buffer.record(c.path);
    auto taken = buffer.take();
    EXPECT_EQ(taken.ignore_source_changed, c.ignore_changed);
    EXPECT_EQ(taken.gitmodules_changed, c.gitmodules_changed);
    EXPECT_EQ(taken.pending.size(), 1u);
  }
}

}  // namespace
}  // namespace snapvault
