// The error of the git graph's queries: a display text.
#pragma once

#include <string>

namespace git_graph {

struct Error {
  std::string text;
  const std::string& message() const { return text; }
};

}  // namespace git_graph
