// An I/O error of the snapshot store: an operating-system error (kind and
// number) or one the store made itself (kind and message).
//
// An OS error displays as "<strerror text> (os error N)", a made error as its
// message. A made error may carry the error it was built from as its source.
//
// Thread safety: a plain value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace snapvault {

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  NotADirectory,
  Interrupted,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Other,
};

const char* io_error_kind_name(IoErrorKind kind);

class IoError {
 public:
  // From an errno value.
  static IoError os(int error_number);
  // From the current errno.
  static IoError last_os();
  static IoError custom(IoErrorKind kind, std::string message);

  IoErrorKind kind() const { return kind_; }
  std::optional<int> os_code() const { return os_code_ ? std::optional<int>(os_code_) : std::nullopt; }

  std::string message() const;
  std::string debug() const;

 private:
  IoError(IoErrorKind kind, int os_code, std::string message)
      : kind_(kind), os_code_(os_code), message_(std::move(message)) {}

  IoErrorKind kind_;
  int os_code_ = 0;  // 0: a made error
  std::string message_;
};

IoErrorKind io_error_kind_of(int error_number);

}  // namespace snapvault
