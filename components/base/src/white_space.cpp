#include "base/white_space.hpp"

#include <cstddef>

namespace base {

namespace {

// The length of a white-space character starting at `p` (0 when there is none).
std::size_t white_space_at(std::string_view s, std::size_t p) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[p + i]); };
  const std::size_t left = s.size() - p;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  if (b0 >= 0xC2 && b0 <= 0xDF && left >= 2 && (byte(1) & 0xC0) == 0x80)
    return is_white_space(char32_t(b0 & 0x1F) << 6 | (byte(1) & 0x3F)) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF && left >= 3 && (byte(1) & 0xC0) == 0x80 && (byte(2) & 0xC0) == 0x80)
    return is_white_space(char32_t(b0 & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F)) ? 3 : 0;
  return 0;  // no four-byte character is white space
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = white_space_at(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::size_t n = white_space_at(text, start);
    if (n == 0 || start + n != text.size()) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace base
