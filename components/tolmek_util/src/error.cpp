#include "tolmek_util/error.hpp"

namespace tolmek_util {

std::string Error::chain() const {
  std::string text = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) text += ": " + c->message();
  return text;
}

}  // namespace tolmek_util
