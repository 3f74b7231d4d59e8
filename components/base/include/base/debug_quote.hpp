// The quoted debug form of a text, as error debug forms show strings:
// "a \"b\"\n" with quotes, backslashes, control characters (C0, DEL and C1)
// escaped and everything else kept.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace base {

std::string debug_quote(std::string_view text);

}  // namespace base
