#include "base/duration.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

namespace base {

std::string format_duration(std::chrono::nanoseconds duration) {
  const std::uint64_t ns = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  struct Unit {
    std::uint64_t scale;
    int digits;
    std::string_view name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  for (const auto& unit : kUnits) {
    if (ns < unit.scale) continue;
    std::string out = std::to_string(ns / unit.scale);
    std::string fraction = fmt::format("{:0{}}", ns % unit.scale, unit.digits);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) out += "." + fraction;
    return out + std::string(unit.name);
  }
  return std::to_string(ns) + "ns";
}

}  // namespace base
