#pragma once

#include <string>
#include <string_view>

namespace snapshot_trace {

// Header names are compared in lowercase.
inline std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace snapshot_trace
