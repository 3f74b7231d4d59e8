// Parser of the query regular-expression dialect into its high-level tree.
//
// The dialect is the one users type into the editor's search box: Perl-like
// syntax with Unicode classes, inline flags (i, m, s, U, u, x), named groups
// written (?P<name>...), no backreferences and no look-around beyond anchors
// and word boundaries. The tree is already translated: flags are applied
// (a case-insensitive letter is a class of its case variants, `.` is a class,
// lazy/greedy is resolved) and adjacent literal characters are merged, so the
// consumers (query planning, the line matcher) never see flags.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace varno::regex {

// Inclusive range of Unicode scalar values.
struct CharRange {
  char32_t lo;
  char32_t hi;
  friend bool operator==(const CharRange&, const CharRange&) = default;
};

enum class NodeKind : std::uint8_t {
  Empty,
  Literal,      // `literal`: UTF-8 bytes, at least one character
  Class,        // `ranges`: sorted, disjoint, non-adjacent; may be empty
  Look,         // `look`
  Repetition,   // `min`, `max`, `greedy`, one child
  Capture,      // one child
  Concat,       // two or more children
  Alternation,  // two or more children
};

enum class Look : std::uint8_t {
  TextStart,           // \A, or ^ without multi-line
  TextEnd,             // \z, or $ without multi-line
  LineStart,           // ^ with multi-line
  LineEnd,             // $ with multi-line
  WordBoundary,        // \b (Unicode word characters)
  NotWordBoundary,     // \B
  WordBoundaryAscii,   // (?-u:\b)
  NotWordBoundaryAscii,
};

inline constexpr std::uint32_t kUnbounded = UINT32_MAX;

struct Node {
  NodeKind kind = NodeKind::Empty;
  std::string literal;
  std::vector<CharRange> ranges;
  Look look = Look::TextStart;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  bool greedy = true;
  std::vector<Node> children;

  friend bool operator==(const Node&, const Node&) = default;
};

// A syntax error: the multi-line text the dialect reports, e.g.
//   regex parse error:
//       (foo
//       ^
//   error: unclosed group
struct SyntaxError {
  std::string text;
  std::string kind;  // the last line's message without "error: "
  const std::string& message() const { return text; }
};

struct ParseFlags {
  bool case_insensitive = false;
  bool multi_line = false;
};

// Parses with the default syntax: Unicode on, case-sensitive, multi-line off,
// dot excludes line feed, whitespace significant, nesting limit 250.
std::expected<Node, SyntaxError> parse(std::string_view pattern);
// The same with some flags already set, as if the pattern were wrapped in (?i:...) or (?m:...).
std::expected<Node, SyntaxError> parse(std::string_view pattern, ParseFlags flags);

// Set operations on sorted range lists (exposed for the matcher and tests).
std::vector<CharRange> normalize_ranges(std::vector<CharRange> ranges);
std::vector<CharRange> negate_ranges(const std::vector<CharRange>& ranges);

}  // namespace varno::regex
