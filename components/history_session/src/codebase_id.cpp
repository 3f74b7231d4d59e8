#include "history_session/codebase_id.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>

namespace history_session {
namespace {

constexpr std::array<std::size_t, 5> kGroupLengths{8, 4, 4, 4, 12};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string bad_character(std::string_view text, std::size_t offset, std::size_t at) {
  return fmt::format("invalid character: expected [0-9a-fA-F-], found `{}` at {}", text[at], offset + at + 1);
}

// 32 digits, no hyphen.
std::expected<CodebaseId, std::string> parse_simple(std::string_view digits, std::size_t offset) {
  CodebaseId id{};
  for (std::size_t i = 0; i < 32; ++i) {
    int v = hex_value(digits[i]);
    if (v < 0) return std::unexpected(bad_character(digits, offset, i));
    id[i / 2] = static_cast<std::uint8_t>(id[i / 2] << 4 | v);
  }
  return id;
}

std::expected<CodebaseId, std::string> parse_hyphenated(std::string_view text, std::size_t offset) {
  std::string digits;
  std::size_t group = 0, length = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-') {
      if (group < kGroupLengths.size() && length != kGroupLengths[group])
        return std::unexpected(fmt::format("invalid group length in group {}: expected {}, found {}", group,
                                           kGroupLengths[group], length));
      ++group;
      length = 0;
      continue;
    }
    if (hex_value(text[i]) < 0) return std::unexpected(bad_character(text, offset, i));
    digits.push_back(text[i]);
    ++length;
  }
  if (group + 1 != kGroupLengths.size())
    return std::unexpected(fmt::format("invalid group count: expected 5, found {}", group + 1));
  if (length != kGroupLengths.back())
    return std::unexpected(fmt::format("invalid group length in group 4: expected 12, found {}", length));
  return parse_simple(digits, offset);
}

}  // namespace

std::expected<CodebaseId, std::string> parse_codebase_id(std::string_view text) {
  std::size_t offset = 0;
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
    offset = 9;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
    offset = 1;
  }
  if (text.size() == 32 && offset == 0) return parse_simple(text, 0);
  if (text.size() == 36 && text.find('-') != std::string_view::npos) return parse_hyphenated(text, offset);
  return std::unexpected(fmt::format("invalid length: expected 32 or 36 characters, found {}", text.size()));
}

}  // namespace history_session
