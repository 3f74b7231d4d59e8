#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ShortForm) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {1500ms, "1.5s"},      {2s, "2s"},         {12500us, "12.5ms"},      {12'250'000ns, "12.25ms"},
      {3us, "3µs"},          {1500ns, "1.5µs"},  {41ns, "41ns"},           {999ns, "999ns"},
      {0ns, "0ns"},          {-5ns, "0ns"},      {259200s, "259200s"},     {1000000001ns, "1.000000001s"},
      {1001us, "1.001ms"},   {999999ns, "999.999µs"}};
  for (const auto& [duration, text] : cases) EXPECT_EQ(format_duration(duration), text) << duration.count();
}

}  // namespace
}  // namespace base
