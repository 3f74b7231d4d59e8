#include "text.hpp"

#include <cstdint>

namespace ignore::text {

namespace {
bool is_white_space(std::uint32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}
}  // namespace

std::string_view trim_trailing_white_space(std::string_view s) {
  while (!s.empty()) {
    auto last = static_cast<unsigned char>(s.back());
    if (last < 0x80) {
      if (!is_white_space(last)) break;
      s.remove_suffix(1);
      continue;
    }
    // Step back over one multi-byte character.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4)
      --start;
    std::string_view ch = s.substr(start);
    if (!base::is_valid_utf8(ch)) break;
    auto lead = static_cast<unsigned char>(ch[0]);
    std::uint32_t cp = ch.size() == 2 ? (lead & 0x1F) : ch.size() == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t i = 1; i < ch.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(ch[i]) & 0x3F);
    if (!is_white_space(cp)) break;
    s.remove_suffix(ch.size());
  }
  return s;
}

}  // namespace ignore::text
