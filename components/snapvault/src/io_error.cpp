#include "snapvault/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "debug_format.hpp"

namespace snapvault {

const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Other: return "Other";
  }
  return "Other";
}

IoErrorKind io_error_kind_of(int error_number) {
  switch (error_number) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case EINTR: return IoErrorKind::Interrupted;
    case EINVAL: return IoErrorKind::InvalidInput;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::os(int error_number) { return IoError(io_error_kind_of(error_number), error_number, {}); }

IoError IoError::last_os() { return os(errno); }

IoError IoError::custom(IoErrorKind kind, std::string message) { return IoError(kind, 0, std::move(message)); }

std::string IoError::message() const { return os_code_ ? base::os_error_text(os_code_) : message_; }

std::string IoError::debug() const {
  if (os_code_) {
    char buffer[256];
    const char* text = strerror_r(os_code_, buffer, sizeof buffer);
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", os_code_, io_error_kind_name(kind_),
                       debug_quote(text));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", io_error_kind_name(kind_), debug_quote(message_));
}

}  // namespace snapvault
