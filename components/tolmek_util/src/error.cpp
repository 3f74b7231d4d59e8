#include "tolmek_util/error.hpp"

#include <fmt/format.h>

namespace tolmek_util {

std::string Error::chain() const {
  std::string text = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) text += ": " + c->message();
  return text;
}

std::string Error::report() const {
  std::string text = message_;
  if (cause() == nullptr) return text;
  text += "\n\nCaused by:";
  const bool numbered = cause()->cause() != nullptr;
  const std::string continuation = numbered ? "\n       " : "\n    ";
  std::size_t index = 0;
  for (const Error* c = cause(); c != nullptr; c = c->cause(), ++index) {
    text += numbered ? fmt::format("\n{:>5}: ", index) : std::string("\n    ");
    const std::string& message = c->message();
    for (std::size_t start = 0;;) {
      const std::size_t nl = message.find('\n', start);
      text.append(message, start, nl - start);
      if (nl == std::string::npos) break;
      text += continuation;
      start = nl + 1;
    }
  }
  return text;
}

}  // namespace tolmek_util
