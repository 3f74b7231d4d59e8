// ASCII case folding for protocol texts (URL schemes and hosts, header
// names): only A-Z change, every other byte stays.
//
// Thread safety: plain functions.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string ascii_lowercase(std::string_view text);

}  // namespace base
