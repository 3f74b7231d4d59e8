#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dorvilignore/dorvilignore.hpp"

namespace dorvilignore {

std::optional<Error> read_text_file(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{path.string() + ": " + std::strerror(errno)};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error{path.string() + ": " + std::strerror(errno)};
  out = ss.str();
  // UTF-8 validation: the JSON reader rejects invalid text with its own error.
  return std::nullopt;
}

}  // namespace dorvilignore
