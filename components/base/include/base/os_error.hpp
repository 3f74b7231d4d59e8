// Display text of an operating-system error number.
//
// An OS error shows as the C library's description followed by its number,
// "No such file or directory (os error 2)", so that logs and messages of every
// component read the same.
//
// Thread safety: pure functions.
#pragma once

#include <string>

namespace base {

// "<strerror text> (os error N)".
std::string os_error_text(int error_number);

}  // namespace base
