// A small leftmost-first matcher over the parsed tree, for the lines where
// RE2 cannot decide a match the way the dialect does (Unicode word
// boundaries next to non-ASCII text). Thread-safe after construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "regex_engine/regex_matcher.hpp"
#include "regex_engine/regex_syntax.hpp"

namespace varno::regex_detail {

class PikeVm {
 public:
  // `whole_word` wraps the body in the whole-word form; the reported match is
  // then the body's span.
  PikeVm(const regex::Node& body, bool whole_word);

  // Instructions past which a program counts as too large to run.
  static constexpr std::size_t kMaxInstructions = 4'000'000;
  bool too_large() const { return too_large_; }

  // First match in line[from, line.size()); the line holds no line feed and
  // is its own haystack.
  std::optional<MatchSpan> find(std::string_view line, std::size_t from) const;

 private:
  enum class Op : std::uint8_t { Ranges, Split, Jump, Save, Assert, Match };
  struct Inst {
    Op op;
    std::uint32_t x = 0;  // Split: first choice, Jump: target, Save: slot, Ranges: set index
    std::uint32_t y = 0;  // Split: second choice
    regex::Look look = regex::Look::TextStart;
  };

  std::uint32_t emit(Inst inst);
  void compile(const regex::Node& node);
  std::uint32_t add_set(std::vector<regex::CharRange> ranges);
  bool assertion_holds(regex::Look look, std::string_view line, std::size_t pos) const;

  std::vector<Inst> prog_;
  std::vector<std::vector<regex::CharRange>> sets_;
  std::uint32_t result_slot_ = 0;
  bool too_large_ = false;  // slots [result_slot_, result_slot_ + 1] hold the reported span
};

// Unicode and ASCII word characters, as \w sees them.
bool is_word_char(char32_t c);

}  // namespace varno::regex_detail
