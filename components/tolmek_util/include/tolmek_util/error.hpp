// The error of the review context: a display message over an optional cause.
//
// A step that wraps an error puts its own message in front; `message()` is the
// outermost message alone (callers match on it, for example "(exit 1):"),
// `chain()` the whole chain for logs and rejection texts.
//
// Thread safety: a plain value (causes are shared, immutable).
#pragma once

#include <memory>
#include <string>
#include <system_error>

namespace tolmek_util {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An operating-system error, shown by its system text.
  static Error os(const std::error_code& ec) { return Error(ec.message()); }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // "outer: inner: innermost".
  std::string chain() const;
  // The text shown to JavaScript: the outermost message, then, when there are
  // causes, "\n\nCaused by:" and one cause per line (indented by four spaces
  // when there is one, numbered "    0: " when there are several; further
  // lines of a cause keep its column).
  std::string report() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

}  // namespace tolmek_util
