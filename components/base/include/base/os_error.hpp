// The text of an operating-system error as the editor shows it:
// "No such file or directory (os error 2)".
//
// Thread safety: pure.
#pragma once

#include <string>

namespace base {

std::string os_error_text(int code);

}  // namespace base
