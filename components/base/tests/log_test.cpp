#include <gtest/gtest.h>

#include "base/log.hpp"

TEST(Log, DisabledEventsAreCheapAndSilent) {
  EXPECT_FALSE(base::log::enabled(base::log::Level::Error, "varno::query"));
  int evaluated = 0;
  LOG_DEBUG("varno::query", "never", {"n", ++evaluated});
  EXPECT_EQ(evaluated, 0);
  base::log::Span span("varno::query", "run_index_query", {{"workspace", "/w"}});
  LOG_INFO("varno::query", "plain");
}
