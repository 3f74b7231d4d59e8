// The error of the product's walk set-up and of the allow/blocklist loader.
#pragma once

#include <string>

namespace dorvilignore {

struct Error {
  std::string text;
  const std::string& message() const { return text; }
};

}  // namespace dorvilignore
