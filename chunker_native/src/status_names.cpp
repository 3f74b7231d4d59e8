#include "status_names.hpp"

#include <iterator>

namespace chunker {

const char* status_name(int status) {
  static const char* const names[] = {
      "Ok",          "InvalidArg",          "ObjectExpected",   "StringExpected",
      "NameExpected", "FunctionExpected",   "NumberExpected",   "BooleanExpected",
      "ArrayExpected", "GenericFailure",    "PendingException", "Cancelled",
      "EscapeCalledTwice", "HandleScopeMismatch", "CallbackScopeMismatch", "QueueFull",
      "Closing",     "BigintExpected",      "DateExpected",     "ArrayBufferExpected",
      "DetachableArraybufferExpected", "WouldDeadlock", "NoExternalBuffersAllowed"};
  if (status < 0 || status >= static_cast<int>(std::size(names))) return "Unknown";
  return names[status];
}

}  // namespace chunker
