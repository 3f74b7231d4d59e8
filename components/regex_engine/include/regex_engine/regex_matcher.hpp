// Component map (regex_engine): the pattern dialect and line matching.
//   regex_syntax.hpp    the dialect parser (pattern text -> syntax tree)
//   casefold.hpp        simple case folding; regex_utf8.hpp char coding
//   regex_matcher.hpp   `LineMatcher`: the tree handed to RE2, with a literal
//                       prefilter and a Pike VM for what RE2 cannot take
// Data flow: pattern + `MatcherOptions` -> `compile_line_matcher` ->
// `LineMatcher::find` over lines. Errors are `MatcherError` texts; the query
// layer converts options and errors to its own.
// Thread safety: a compiled matcher is read-only and shared by any threads.
//
// The line matcher of a query: the query compiled once, shared read-only by
// every verification worker.
//
// The pattern is parsed with our own dialect parser and handed to RE2 as an
// equivalent pattern with every class spelled out (Unicode \w, \d, \s, case
// folding), so RE2's own notions of classes and case never decide a match.
// No match can contain a line feed: classes lose it and a line feed written
// in the pattern is refused. Anchors match at line boundaries, so each line
// behaves as its own haystack whether it is searched alone or inside its
// buffer.
//
// Thread safety: `find` is const and may be called from any thread.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace re2 {
class RE2;
}

namespace varno::regex_detail {
class PikeVm;
class LiteralPrefilter;
}

namespace varno {

// What the matcher reads of a search's options.
struct MatcherOptions {
  bool literal = false;           // the pattern is plain text
  bool case_insensitive = false;  // Unicode simple case folding
  bool whole_word = false;        // a match must stand between non-word characters
  bool multiline = false;         // the dialect's (?m) from the start
};

// A pattern the matcher cannot take: the parser's message, the line-feed
// refusal or the size limit.
struct MatcherError {
  std::string message;
};

struct MatchSpan {
  std::size_t start;
  std::size_t end;
};

class LineMatcher {
 public:
  ~LineMatcher();
  LineMatcher(LineMatcher&&) noexcept;
  LineMatcher& operator=(LineMatcher&&) noexcept;

  // First match in haystack[from, haystack.size()) — the bytes before `from`
  // are visible to assertions. Positions are offsets into `haystack`.
  std::optional<MatchSpan> find(std::string_view haystack, std::size_t from) const;

  // The pattern handed to RE2 (for diagnostics and tests).
  const std::string& compiled_pattern() const { return pattern_; }

 private:
  friend std::expected<LineMatcher, MatcherError> compile_line_matcher(std::string_view, const MatcherOptions&);
  LineMatcher();
  std::optional<MatchSpan> find_with(const re2::RE2& re, std::string_view haystack, std::size_t from) const;
  std::optional<MatchSpan> find_exact(std::string_view haystack, std::size_t from) const;

  std::string pattern_;
  std::unique_ptr<re2::RE2> regex_;
  bool word_group_ = false;  // the match is capture group 1 (whole-word mode)
  // Set when the pattern has Unicode word boundaries: `relaxed_` finds the
  // lines that may match, `vm_` decides lines holding non-ASCII text.
  std::unique_ptr<re2::RE2> relaxed_;
  std::unique_ptr<regex_detail::PikeVm> vm_;
  // Literals every match holds: lines without one are never handed to the
  // engines.
  std::unique_ptr<regex_detail::LiteralPrefilter> prefilter_;
  // Set when the pattern is nothing but literals (one, or alternatives in
  // pattern order): the first occurrence found is the match itself.
  std::vector<std::string> literal_alternatives_;
};

// Compiles the pattern for line matching. Fails with the parser's message
// for a bad pattern and with a line-terminator error for a pattern holding a
// line feed.
std::expected<LineMatcher, MatcherError> compile_line_matcher(std::string_view pattern, const MatcherOptions& options);

}  // namespace varno
