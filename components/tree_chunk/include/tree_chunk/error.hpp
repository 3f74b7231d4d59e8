#pragma once
// The one error type of the chunking library: a value carrying its display text.
#include <string>
#include <utility>

namespace tree_chunk {

struct Error {
  std::string text;
  explicit Error(std::string t) : text(std::move(t)) {}
  std::string message() const { return text; }
};

}  // namespace tree_chunk
