// Durations as people read them in messages: "1.5s", "12.25ms", "3µs",
// "41ns" (the largest unit the duration reaches, with every significant
// fractional digit and no trailing zeros; a negative duration reads "0ns").
//
// Thread safety: a pure function.
#pragma once

#include <chrono>
#include <string>

namespace base {

std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace base
