#include "debug_format.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace snapvault {

std::string display_path(const std::filesystem::path& path) { return base::decode_lossy(path.native()); }

std::string debug_struct(std::string_view name,
                         std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out(name);
  out += " { ";
  bool first = true;
  for (const auto& [field, value] : fields) {
    if (!first) out += ", ";
    first = false;
    out += field;
    out += ": ";
    out += value;
  }
  return out + " }";
}

}  // namespace snapvault
