// The seeds of a generated differential test.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace test_support {

// `count` seeds from 1, or what the environment variable `name` asks for:
// "FIRST:COUNT", or "FIRST" for `count` seeds from there (the longer runs
// of bench/).
inline std::vector<std::uint64_t> seeds_from_env(const char* name, std::uint64_t count) {
  std::uint64_t first = 1;
  if (const char* spec = std::getenv(name)) {
    const std::string s(spec);
    const auto colon = s.find(':');
    first = std::strtoull(s.substr(0, colon).c_str(), nullptr, 10);
    if (colon != std::string::npos) count = std::strtoull(s.substr(colon + 1).c_str(), nullptr, 10);
  }
  std::vector<std::uint64_t> seeds;
  for (std::uint64_t i = 0; i < count; ++i) seeds.push_back(first + i);
  return seeds;
}

}  // namespace test_support
