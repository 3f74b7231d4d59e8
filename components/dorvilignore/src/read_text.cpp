#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "dorvilignore/dorvilignore.hpp"
#include "base/utf8.hpp"

namespace dorvilignore {

std::optional<Error> read_text_file(const std::filesystem::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error{path.string() + ": " + std::strerror(errno)};
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return Error{path.string() + ": " + std::strerror(errno)};
  out = ss.str();
  if (!base::is_valid_utf8(out)) return Error{path.string() + ": stream did not contain valid UTF-8"};
  return std::nullopt;
}

}  // namespace dorvilignore
